#include "util/text/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/text/utf8.hpp"

namespace zephlin::util::text {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

std::string at_mark(std::size_t line, std::size_t column) {
  return " at line " + std::to_string(line + 1) + " column " + std::to_string(column + 1);
}
std::string at_mark(const yaml_mark_t& m) { return at_mark(m.line, m.column); }

// Reader errors come with a byte offset only; count lines and characters up to it.
std::string at_offset(std::string_view text, std::size_t offset) {
  std::size_t line = 0, column = 0;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset;) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
      ++i;
      continue;
    }
    const std::size_t n = std::max<std::size_t>(1, decode_utf8(text.substr(i, offset - i)).length);
    i += n;
    ++column;
  }
  return at_mark(line, column);
}

// ---------------------------------------------------------------- core-schema scalars

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> as_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Digits in a radix; a value beyond 64 bits becomes a double, as JSON readers do with such numbers.
Json unsigned_digits(std::string_view digits, unsigned radix, bool negative) {
  std::uint64_t v = 0;
  bool overflow = false;
  double d = 0;
  for (char c : digits) {
    const unsigned x = is_dec(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    d = d * radix + x;
    if (v > (std::numeric_limits<std::uint64_t>::max() - x) / radix) overflow = true;
    v = v * radix + x;
  }
  if (!negative) return overflow ? Json(d) : Json(v);
  constexpr std::uint64_t kMinMagnitude = std::uint64_t(1) << 63;
  if (overflow || v > kMinMagnitude) return Json(-d);
  return Json(v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v));
}

std::optional<Json> as_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_oct)) return unsigned_digits(s.substr(2), 8, false);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex)) return unsigned_digits(s.substr(2), 16, false);
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!all_of(digits, is_dec)) return std::nullopt;
  return unsigned_digits(digits, 10, negative);
}

// [-+]? ( "." [0-9]+ | [0-9]+ ( "." [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, plus .inf and .nan.
std::optional<double> as_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_dec(body[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && is_dec(body[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && (!dot || frac_digits == 0)) return std::nullopt;
  bool exp_negative = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) exp_negative = body[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < body.size() && is_dec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) v = exp_negative ? 0.0 : std::numeric_limits<double>::infinity();
  else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

Json resolve_plain(std::string_view s) {
  if (is_null(s)) return Json();
  if (auto b = as_bool(s)) return Json(*b);
  if (auto i = as_int(s)) return std::move(*i);
  if (auto f = as_float(s)) return Json(*f);
  return Json(std::string(s));
}

// ---------------------------------------------------------------- the event walk

struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e;
  bool live = false;
  ~Event() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
};

std::string_view str(const yaml_char_t* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view(); }

// What a finished value brings along: its node count, its text bytes and its nesting depth.
struct Weight {
  std::size_t nodes = 1;
  std::size_t bytes = 0;
  std::size_t depth = 0;
};

struct Anchor {
  Json value;
  std::optional<std::string> key_text;  // set for scalars, which may serve as keys
  Weight weight;
};

struct Frame {
  Json value;
  bool mapping = false;
  std::optional<std::string> key;
  yaml_mark_t key_mark{};
  std::string anchor;
  Weight weight;
};

class Builder {
 public:
  Builder(std::string_view text, const YamlOptions& o) : text_(text), o_(o) {}

  Result<Json> run() {
    Parser parser;
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    int documents = 0;
    for (;;) {
      Event ev;
      if (!yaml_parser_parse(&parser.p, &ev.e)) return err(parser_error(parser.p));
      ev.live = true;
      const yaml_event_t& e = ev.e;
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
        case YAML_NO_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          if (documents == 0) return err("the YAML text holds no document");
          return std::move(root_);
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1)
            return err("the YAML text holds more than one document (the second starts" + at_mark(e.start_mark) + ")");
          break;
        case YAML_SCALAR_EVENT: {
          const std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          if (awaiting_key() && !e.data.scalar.anchor && !e.data.scalar.tag) {
            // The common key: only its text is needed.
            Frame& top = stack_.back();
            top.weight.nodes += 1;
            top.weight.bytes += value.size();
            top.key.emplace(value);
            top.key_mark = e.start_mark;
            break;
          }
          auto v = scalar(value, str(e.data.scalar.tag), e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE, e.start_mark);
          if (!v) return std::move(v).take_error();
          const Weight w{1, value.size(), 0};
          if (e.data.scalar.anchor) anchors_[std::string(str(e.data.scalar.anchor))] = Anchor{*v, std::string(value), w};
          if (auto s = deliver(std::move(*v), value, w, e.start_mark); !s) return err(s.error());
          break;
        }
        case YAML_ALIAS_EVENT: {
          const std::string name(str(e.data.alias.anchor));
          const auto it = anchors_.find(name);
          if (it == anchors_.end()) return err("undefined alias `" + name + "`" + at_mark(e.start_mark));
          const Anchor& a = it->second;
          alias_nodes_ += a.weight.nodes;
          alias_bytes_ += a.weight.bytes;
          if (alias_nodes_ > o_.max_alias_nodes || alias_bytes_ > o_.max_alias_bytes)
            return err("YAML aliases expand beyond the limit of " + std::to_string(o_.max_alias_nodes) + " nodes or " +
                       std::to_string(o_.max_alias_bytes) + " bytes" + at_mark(e.start_mark));
          if (stack_.size() + a.weight.depth > o_.max_depth) return err(too_deep(e.start_mark));
          const std::optional<std::string_view> key_text =
              a.key_text ? std::optional<std::string_view>(*a.key_text) : std::nullopt;
          if (auto s = deliver(Json(a.value), key_text, a.weight, e.start_mark); !s) return err(s.error());
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (awaiting_key()) return err("mapping keys must be scalars" + at_mark(e.start_mark));
          if (stack_.size() + 1 > o_.max_depth) return err(too_deep(e.start_mark));
          Frame f;
          f.mapping = e.type == YAML_MAPPING_START_EVENT;
          f.value = f.mapping ? Json::object() : Json::array();
          const yaml_char_t* anchor = f.mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
          f.anchor = std::string(str(anchor));
          f.weight.depth = 1;
          stack_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          if (!f.anchor.empty()) anchors_[f.anchor] = Anchor{f.value, std::nullopt, f.weight};
          if (auto s = deliver(std::move(f.value), std::nullopt, f.weight, e.start_mark); !s) return err(s.error());
          break;
        }
      }
    }
  }

 private:
  bool awaiting_key() const { return !stack_.empty() && stack_.back().mapping && !stack_.back().key; }

  std::string too_deep(const yaml_mark_t& m) const {
    return "YAML nesting deeper than " + std::to_string(o_.max_depth) + " levels" + at_mark(m);
  }

  Result<Json> scalar(std::string_view value, std::string_view tag, bool plain, const yaml_mark_t& mark) const {
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(std::string(value));
    if (tag.substr(0, kTagPrefix.size()) == kTagPrefix) {
      const std::string_view type = tag.substr(kTagPrefix.size());
      std::optional<Json> v;
      if (type == "null" && is_null(value)) v = Json();
      if (type == "bool")
        if (auto b = as_bool(value)) v = Json(*b);
      if (type == "int") v = as_int(value);
      if (type == "float") {
        if (auto f = as_float(value)) v = Json(*f);
      }
      if (type == "null" || type == "bool" || type == "int" || type == "float") {
        if (!v) return err("invalid !!" + std::string(type) + " value `" + std::string(value) + "`" + at_mark(mark));
        return std::move(*v);
      }
    }
    return plain ? resolve_plain(value) : Json(std::string(value));
  }

  // key_text is the scalar's text when the value may serve as a key; it is copied only when it does.
  Status deliver(Json v, std::optional<std::string_view> key_text, const Weight& w, const yaml_mark_t& mark) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return {};
    }
    Frame& top = stack_.back();
    top.weight.nodes += w.nodes;
    top.weight.bytes += w.bytes;
    top.weight.depth = std::max(top.weight.depth, w.depth + 1);
    if (!top.mapping) {
      top.value.get_ref<Json::array_t&>().push_back(std::move(v));
      return {};
    }
    if (!top.key) {
      if (!key_text) return err("mapping keys must be scalars" + at_mark(mark));
      top.key.emplace(*key_text);
      top.key_mark = mark;
      return {};
    }
    auto& object = top.value.get_ref<Json::object_t&>();
    const bool inserted = object.emplace(std::move(*top.key), std::move(v)).second;
    if (!inserted) return err("duplicate mapping key `" + *top.key + "`" + at_mark(top.key_mark));
    top.key.reset();
    return {};
  }

  std::string parser_error(const yaml_parser_t& p) const {
    std::string problem = p.problem ? p.problem : "invalid YAML";
    if (p.error == YAML_READER_ERROR) {
      if (p.problem_value != -1) {
        static constexpr char hex[] = "0123456789ABCDEF";
        const unsigned v = static_cast<unsigned>(p.problem_value);
        problem += " (byte 0x";
        problem += hex[(v >> 4) & 15];
        problem += hex[v & 15];
        problem += ")";
      }
      return problem + at_offset(text_, p.problem_offset);
    }
    if (p.error == YAML_MEMORY_ERROR) return "out of memory while reading YAML";
    std::string out = problem + at_mark(p.problem_mark);
    if (p.context) out += " (" + std::string(p.context) + at_mark(p.context_mark) + ")";
    return out;
  }

  std::string_view text_;
  const YamlOptions& o_;
  Json root_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::size_t alias_nodes_ = 0;
  std::size_t alias_bytes_ = 0;
};

}  // namespace

Result<Json> parse_yaml(std::string_view text, const YamlOptions& options) { return Builder(text, options).run(); }

}  // namespace zephlin::util::text
