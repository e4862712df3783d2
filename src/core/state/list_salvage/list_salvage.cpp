#include "core/state/list_salvage/list_salvage.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "util/json_limits.hpp"
#include "util/json_text.hpp"

namespace zephlin::list_salvage {
namespace {

bool repeats_a_key(const util::jsontext::Node& n) {
  if (!n.members.empty()) {
    std::set<std::string_view> seen;
    for (const auto& [k, v] : n.members)
      if (!seen.insert(k).second || repeats_a_key(v)) return true;
  }
  for (const auto& e : n.items)
    if (repeats_a_key(e)) return true;
  return false;
}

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

}  // namespace

util::Result<std::vector<Part>> split(std::string_view text, Shape shape) {
  const char open = shape == Shape::list ? '[' : '{';
  const char close = shape == Shape::list ? ']' : '}';
  const std::string_view what = shape == Shape::list ? "not a list" : "not a map";
  Scanner s(text);
  s.skip_space();
  if (s.peek() != open) return util::err(std::string(what));
  s.take();
  std::vector<Part> parts;
  s.skip_space();
  if (s.peek() == close) {
    s.take();
  } else {
    for (;;) {
      s.skip_space();
      Part part;
      if (shape == Shape::map) {
        if (s.peek() != '"') return util::err("a member name expected" + util::at_line_column(text, s.at()));
        const std::size_t from = s.at();
        if (!s.skip_string()) return util::err("a string never closes" + util::at_line_column(text, from));
        auto name = util::jsontext::parse(text.substr(from, s.at() - from));
        if (!name.ok()) return util::err(name.error());
        part.key = std::move(name->root.s);
        s.skip_space();
        if (s.peek() != ':') return util::err("':' expected" + util::at_line_column(text, s.at()));
        s.take();
        s.skip_space();
      }
      const std::size_t from = s.at();
      if (!s.skip_value()) return util::err("a record never closes" + util::at_line_column(text, from));
      part.text = text.substr(from, s.at() - from);
      parts.push_back(std::move(part));
      s.skip_space();
      if (s.peek() == ',') {
        s.take();
        continue;
      }
      if (s.peek() != close) return util::err("',' expected" + util::at_line_column(text, s.at()));
      s.take();
      break;
    }
  }
  s.skip_space();
  if (!s.done()) return util::err("trailing characters" + util::at_line_column(text, s.at()));
  return parts;
}

util::Result<std::size_t> each_record(std::string_view text, Shape shape, int outer_levels, const TakeFn& take) {
  auto parts = split(text, shape);
  if (!parts.ok()) return util::err(parts.error());
  std::size_t dropped = 0;
  for (const Part& p : *parts) {
    // A record the file cannot hold at its place is dropped before any reader builds it.
    if (util::find_too_deep(p.text, util::kDepthLimit - outer_levels)) {
      ++dropped;
      continue;
    }
    auto doc = util::jsontext::parse(p.text);
    if (!doc.ok() || repeats_a_key(doc->root) || !take(p.key, util::jsontext::to_json(doc->root))) ++dropped;
  }
  return dropped;
}

}  // namespace zephlin::list_salvage
