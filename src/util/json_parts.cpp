#include "util/json_parts.hpp"

#include <optional>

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

// The line at `at` without its line end; `at` moves past it.
std::string_view next_line(std::string_view text, std::size_t& at) {
  const std::size_t end = text.find('\n', at);
  std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  at = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool at_record_indent(std::string_view line) { return line.size() > 2 && line.starts_with("  ") && line[2] != ' '; }

}  // namespace

LineParts split_parts_by_lines(std::string_view text, PartsShape shape) {
  LineParts out;
  struct Open {
    std::size_t from = 0;  // where the record's text begins
    std::string key;
    bool unreadable_key = false;
  };
  std::optional<Open> open;
  bool stray = false;  // lines since the last record that belong to none
  auto lose = [&] {
    if (stray) ++out.lost;
    stray = false;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t line_at = at;
    const std::string_view line = next_line(text, at);
    std::string_view rest = line;
    std::optional<Open> starts;
    if (at_record_indent(line) && shape == PartsShape::list && line.substr(2, 1) == "{") {
      starts = Open{line_at + 2, {}, false};
      rest = line.substr(2);
    } else if (at_record_indent(line) && shape == PartsShape::map && line[2] == '"') {
      // The member name: up to the first unescaped quote, then ':'.
      std::size_t i = 3;
      while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
      const std::size_t colon = i < line.size() ? line.find_first_not_of(' ', i + 1) : std::string_view::npos;
      if (colon != std::string_view::npos && line[colon] == ':') {
        Open o;
        auto name = jsontext::parse(line.substr(2, i - 1));
        if (name.ok() && name->root.kind == jsontext::Node::Kind::String) o.key = std::move(name->root.s);
        else o.unreadable_key = true;
        const std::size_t value = line.find_first_not_of(' ', colon + 1);
        o.from = value == std::string_view::npos ? line_at + line.size() : line_at + value;
        starts = std::move(o);
        rest = line.substr(value == std::string_view::npos ? line.size() : value);
      }
    }
    if (starts) {
      if (open) stray = true;  // the record before never closed: it is lost
      lose();
      open = std::move(starts);
      // A map member on one line ("  \"k\": \"v\"," or "  \"k\": {}") ends where it begins.
      const bool one_line = shape == PartsShape::map ? !(rest == "{" || rest == "[") : rest != "{";
      if (!one_line) continue;
      std::string_view value = text.substr(open->from, line_at + line.size() - open->from);
      if (value.ends_with(',')) value.remove_suffix(1);
      out.parts.push_back(JsonPart{std::move(open->key), value, open->unreadable_key});
      open.reset();
      continue;
    }
    if (open && (line == "  }" || line == "  }," || line == "  ]" || line == "  ],")) {
      const std::size_t end = line_at + 3;  // past the closing bracket
      out.parts.push_back(JsonPart{std::move(open->key), text.substr(open->from, end - open->from), open->unreadable_key});
      open.reset();
      continue;
    }
    if (!open) {
      const std::string_view t = line.find_first_not_of(" \t") == std::string_view::npos ? std::string_view()
                                                                                        : line.substr(line.find_first_not_of(" \t"));
      // The list's own brackets are no loss.
      if (!t.empty() && t != "[" && t != "]" && t != "{" && t != "}" && t != "[]" && t != "{}") stray = true;
    }
  }
  if (open) stray = true;
  lose();
  return out;
}

Result<std::vector<JsonPart>> split_parts(std::string_view text, PartsShape shape) {
  auto r = split(text, shape, false);
  if (!r.ok()) return err(r.error());
  return std::move(r->parts);
}

Result<SplitParts> split_parts_to_end(std::string_view text, PartsShape shape) { return split(text, shape, true); }

}  // namespace zephlin::util
