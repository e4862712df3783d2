#include "util/json_parts.hpp"

#include "util/json_limits.hpp"
#include "util/json_text.hpp"

namespace zephlin::util {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  void skip_space() {
    while (at_ < t_.size() && is_space(t_[at_])) ++at_;
  }
  bool done() const { return at_ >= t_.size(); }
  char peek() const { return done() ? '\0' : t_[at_]; }
  void take() { ++at_; }
  std::size_t at() const { return at_; }

  // Past a string that starts here; false when it never closes.
  bool skip_string() {
    ++at_;  // the opening quote
    while (at_ < t_.size()) {
      char c = t_[at_++];
      if (c == '\\') ++at_;
      else if (c == '"') return true;
    }
    return false;
  }

  // Past one value: a bracketed one to its matching close (any kind of bracket, counted, never
  // walked recursively), a scalar to the next separator. False when the text ends inside it.
  bool skip_value() {
    if (peek() == '"') return skip_string();
    if (peek() != '{' && peek() != '[') {
      const std::size_t from = at_;
      while (!done() && peek() != ',' && peek() != ']' && peek() != '}' && !is_space(peek())) take();
      return at_ > from;
    }
    std::size_t depth = 0;
    while (!done()) {
      char c = peek();
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      take();
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }

 private:
  std::string_view t_;
  std::size_t at_ = 0;
};

Result<SplitParts> split(std::string_view text, PartsShape shape, bool to_end) {
  const char open = shape == PartsShape::list ? '[' : '{';
  const char close = shape == PartsShape::list ? ']' : '}';
  const std::string_view what = shape == PartsShape::list ? "not a list" : "not a map";
  Scanner s(text);
  SplitParts out;
  // Only where the text has run out: any other fault refuses the whole, as before.
  auto ended = [&](Result<SplitParts> refusal) -> Result<SplitParts> {
    s.skip_space();
    if (to_end && s.done()) {
      out.cut = true;
      return std::move(out);
    }
    return refusal;
  };
  s.skip_space();
  if (s.peek() != open) return err(std::string(what));
  s.take();
  s.skip_space();
  if (s.peek() == close) {
    s.take();
  } else {
    for (;;) {
      s.skip_space();
      JsonPart part;
      if (shape == PartsShape::map) {
        if (s.peek() != '"') return ended(err("a member name expected" + at_line_column(text, s.at())));
        const std::size_t from = s.at();
        if (!s.skip_string()) return ended(err("a string never closes" + at_line_column(text, from)));
        auto name = jsontext::parse(text.substr(from, s.at() - from));
        if (name.ok()) part.key = std::move(name->root.s);
        else if (to_end) part.unreadable_key = true;  // this member is lost, not the others
        else return err(name.error());
        s.skip_space();
        if (s.peek() != ':') return ended(err("':' expected" + at_line_column(text, s.at())));
        s.take();
        s.skip_space();
      }
      const std::size_t from = s.at();
      const bool bracketed = s.peek() == '{' || s.peek() == '[' || s.peek() == '"';
      if (!s.skip_value()) return ended(err("a record never closes" + at_line_column(text, from)));
      part.text = text.substr(from, s.at() - from);
      s.skip_space();
      // A scalar the end of the text follows may have lost its tail.
      if (to_end && s.done() && !bracketed) return ended(err(""));
      out.parts.push_back(std::move(part));
      if (s.peek() == ',') {
        s.take();
        continue;
      }
      if (s.peek() != close) return ended(err("',' expected" + at_line_column(text, s.at())));
      s.take();
      break;
    }
  }
  s.skip_space();
  if (!s.done()) return err("trailing characters" + at_line_column(text, s.at()));
  return out;
}

}  // namespace

Result<std::vector<JsonPart>> split_parts(std::string_view text, PartsShape shape) {
  auto r = split(text, shape, false);
  if (!r.ok()) return err(r.error());
  return std::move(r->parts);
}

Result<SplitParts> split_parts_to_end(std::string_view text, PartsShape shape) { return split(text, shape, true); }

}  // namespace zephlin::util
