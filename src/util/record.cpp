/*
 * Writes JSON text piece by piece into one string, and words values and name lists for error
 * messages. TextOut keeps one entry in filled_ for each open bracket, and from it works out
 * commas, line breaks and indents. A key or item call must come before each value inside a
 * bracket, because that call writes the separator. any() makes these calls for a whole tree.
 */
#include "util/record.hpp"
#include "util/record_define.hpp"

#include <array>
#include <cassert>
#include <cmath>
#include <cstring>

#include "util/record_text.hpp"
#include "util/text/json_string.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::util::rec {

std::string format_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string describe(const View& v) {
  switch (v.kind()) {
    case View::Kind::Null: return "null";
    case View::Kind::Bool: return std::string("boolean `") + (v.boolean() ? "true" : "false") + "`";
    case View::Kind::Int: return "integer `" + std::to_string(v.i64()) + "`";
    case View::Kind::UInt: return "integer `" + std::to_string(v.u64()) + "`";
    case View::Kind::Float: return "floating point `" + format_float(v.f64()) + "`";
    case View::Kind::String: {
      std::string out = "string \"";
      // Only quotes and backslashes are escaped; control characters go into the message as they
      // are.
      for (char c : v.str()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case View::Kind::Array: return "sequence";
    case View::Kind::Object: return "map";
  }
  return "value";
}

// Two names give "expected `a` or `b`", three give "expected one of `a`, `b`, `c`". An empty list
// leaves nothing after "expected one of ".
std::string one_of(const std::vector<std::string_view>& names) {
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return "expected " + q(names[0]);
  if (names.size() == 2) return "expected " + q(names[0]) + " or " + q(names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

// The longest 64-bit numbers, signed or unsigned, take 20 characters, so the conversion cannot run
// out of buffer.
void TextOut::integer(std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void TextOut::unsigned_integer(std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

// Rare in records: the library's own float text.
void TextOut::real(double d) { out_ += dump_compact(Json(d)); }

namespace {

// One append for a text in quotes and what follows it: every key and text of a stored list comes here.
void append_quoted(std::string& out, std::string_view s, std::string_view after = {}) {
  // Nothing is escaped here, so callers must know that s needs none. Up to 126 bytes of text fit
  // beside the two quotes when nothing follows; longer texts are appended in pieces.
  char buf[128];
  if (s.size() + 2 + after.size() > sizeof buf) {
    out += '"';
    out += s;
    out += '"';
    out += after;
    return;
  }
  // An empty view may carry a null pointer, which memcpy must not be given even for no bytes.
  buf[0] = '"';
  if (!s.empty()) std::memcpy(buf + 1, s.data(), s.size());
  buf[s.size() + 1] = '"';
  if (!after.empty()) std::memcpy(buf + s.size() + 2, after.data(), after.size());
  out.append(buf, s.size() + 2 + after.size());
}

}  // namespace

void TextOut::string(std::string_view s) {
  if (text::is_plain_json_text(s)) {
    append_quoted(out_, s);
    return;
  }
  // 1: written escaped, 2: part of a multi-byte sequence. Every text of a stored list passes here.
  static constexpr auto kinds = [] {
    std::array<unsigned char, 256> k{};
    for (int c = 0; c < 0x20; ++c) k[c] = 1;
    k['"'] = k['\\'] = 1;
    for (int c = 0x80; c < 256; ++c) k[c] = 2;
    return k;
  }();
  unsigned seen = 0;
  // The flags of all bytes are merged first and judged once. The two bytes of é give 2, so the
  // text is checked as UTF-8 and then quoted as it is; a line break gives 1 and leads to escaping.
  for (unsigned char c : s) seen |= kinds[c];
  const bool plain = (seen & 1) == 0, wide = (seen & 2) != 0;
  if (wide && !text::is_valid_utf8(s)) {
    // The library's replacement of ill-formed sequences, byte for byte.
    out_ += dump_compact(Json(std::string(s)));
    return;
  }
  if (plain) {
    append_quoted(out_, s);
  } else {
    text::append_json_string(out_, s);
  }
}

// The size of filled_ is the current nesting depth, and deepest_ remembers the greatest one
// reached.
void TextOut::open(char c) {
  out_ += c;
  filled_.push_back(0);
  if (static_cast<int>(filled_.size()) > deepest_) deepest_ = static_cast<int>(filled_.size());
}

// Needs an open bracket, as it reads the last entry of filled_.
void TextOut::next() {
  char& filled = filled_.back();
  if (compact_) {
    if (filled) out_ += ',';
    filled = 1;
    return;
  }
  // The separator, the line break and the indent in one append, for all but the deepest levels.
  static constexpr std::string_view kBreak =
      ",\n                                                                ";
  const std::size_t level = filled_.size();
  // The first entry skips the comma. At level 2 it appends a line break and four spaces, 5 bytes;
  // later entries append 6, with the comma.
  const std::size_t skip = filled ? 0 : 1;
  filled = 1;
  if (2 * level + 2 <= kBreak.size()) {
    out_.append(kBreak.data() + skip, 2 - skip + 2 * level);
    return;
  }
  out_.append(kBreak.data() + skip, 2 - skip);
  indent(level);
}

void TextOut::key(std::string_view k) {
  // Checked before the separator is written, so spill_ gets text that ends after a whole value or
  // an opening bracket. One long value can still carry out_ past spill_at_.
  if (spill_ && out_.size() >= spill_at_) spill_(out_);
  next();
  string(k);
  out_ += compact_ ? ":" : ": ";
}

// Skips the escaping checks of key() and appends quotes, key and colon together. The assert is
// gone in builds with NDEBUG, so the caller must pass only keys that need no escaping.
void TextOut::declared_key(std::string_view k) {
  assert(text::is_plain_json_text(k));
  if (spill_ && out_.size() >= spill_at_) spill_(out_);
  next();
  append_quoted(out_, k, compact_ ? ":" : ": ");
}

void TextOut::item() {
  if (spill_ && out_.size() >= spill_at_) spill_(out_);
  next();
}

void TextOut::close(char c) {
  // Read before the pop, which removes the entry. After it the size is the outer level, which is
  // where the bracket is indented. An empty object or array closes on the same line.
  const bool filled = filled_.back() != 0;
  filled_.pop_back();
  if (filled && !compact_) {
    out_ += '\n';
    indent(filled_.size());
  }
  out_ += c;
}

// One walk serves both sorted and ordered trees, since the library uses the same value_t for each.
// It recurses once per nesting level.
template <class J>
void TextOut::any(const J& j, const std::function<const std::string*(const J&)>* swap) {
  switch (j.type()) {
    case Json::value_t::object:
      begin_object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        key(it.key());
        any(it.value(), swap);
      }
      end_object();
      return;
    case Json::value_t::array:
      begin_array();
      for (const auto& e : j) {
        item();
        any(e, swap);
      }
      end_array();
      return;
    case Json::value_t::string:
      if (swap) {
        // Asked for string values only, not for keys; a null answer keeps the original text.
        if (const std::string* other = (*swap)(j)) return string(*other);
      }
      string(j.template get_ref<const std::string&>());
      return;
    case Json::value_t::boolean: boolean(j.template get<bool>()); return;
    case Json::value_t::number_integer: integer(j.template get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: unsigned_integer(j.template get<std::uint64_t>()); return;
    case Json::value_t::number_float: real(j.template get<double>()); return;
    default: null(); return;  // null, and what the tree conversion turns into null
  }
}

void TextOut::json(const Json& j) { any<Json>(j, nullptr); }
void TextOut::json(const OJson& j) { any<OJson>(j, nullptr); }
void TextOut::json(const Json& j, const Swap& swap) { any<Json>(j, &swap); }

}  // namespace zephlin::util::rec

// The plain kinds that command arguments take.
ZEPHLIN_RECORD_FORM(std::string);
// An optional or a vector is a template argument of its own, so the line for the plain type does
// not cover it.
ZEPHLIN_RECORD_FORM(std::optional<std::string>);
ZEPHLIN_RECORD_FORM(std::vector<std::string>);
ZEPHLIN_RECORD_FORM(bool);
ZEPHLIN_RECORD_FORM(std::optional<bool>);
ZEPHLIN_RECORD_FORM(std::uint16_t);
ZEPHLIN_RECORD_FORM(std::uint64_t);
ZEPHLIN_RECORD_FORM(std::optional<std::uint64_t>);
// A command answering a document of another program (the kernel's configuration) as it is.
ZEPHLIN_RECORD_FORM(zephlin::util::JsonValue);
