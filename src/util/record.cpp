#include "util/record.hpp"
#include "util/record_define.hpp"

#include <cmath>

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

}  // namespace zephlin::util::rec

// The plain kinds that command arguments take.
ZEPHLIN_RECORD_FORM(std::string);
ZEPHLIN_RECORD_FORM(std::optional<std::string>);
ZEPHLIN_RECORD_FORM(std::vector<std::string>);
ZEPHLIN_RECORD_FORM(bool);
ZEPHLIN_RECORD_FORM(std::optional<bool>);
ZEPHLIN_RECORD_FORM(std::uint16_t);
