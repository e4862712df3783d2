/*
 * Each check looks at one value and returns the error text, led by the field's name, or nullopt
 * when the value passes. The checks build on each other: text underlies non_empty, http_url and
 * domain, account goes through non_empty, and record_id through file_id. Limits count bytes, not
 * characters, and no value is altered, so a caller that passes a padded text still holds the
 * untrimmed one.
 */
#include "util/validate.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>


#include "util/file_name.hpp"
#include "util/text/ascii.hpp"

namespace zephlin::util::validate {
namespace {

std::string named(std::string_view field, std::string_view what) {
  std::string s;
  s.reserve(field.size() + what.size() + 1);
  s += field;
  s += ' ';
  s += what;
  return s;
}

// The result is a view into the argument, so it must not outlive that text. A value of nothing but
// blanks shrinks to empty.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

Problem text(std::string_view field, std::string_view value, std::size_t max, bool multiline) {
  if (value.size() > max) return named(field, "过长（最多 " + std::to_string(max) + " 字节）");
  // Bytes are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fail the c < 0x20 test.
  for (unsigned char c : value) {
    const bool allowed_break = multiline && (c == '\t' || c == '\n' || c == '\r');
    if ((c < 0x20 && !allowed_break) || c == 0x7f) return named(field, "含有控制字符");
  }
  return std::nullopt;
}

Problem non_empty(std::string_view field, std::string_view value, std::size_t max) {
  // Running text first with multiline off already refuses tabs and line breaks, so the trim below
  // catches values made of spaces.
  if (auto p = text(field, value, max)) return p;
  if (trimmed(value).empty()) return named(field, "不能为空");
  return std::nullopt;
}

Problem json_size(std::string_view field, const nlohmann::json& value, std::size_t max) {
  if (dump_compact(value).size() > max) return named(field, "过大（最多 " + std::to_string(max) + " 字节）");
  return std::nullopt;
}

Problem one_of(std::string_view field, std::string_view value, std::initializer_list<std::string_view> words) {
  // The span points into the caller's list, which outlives this call.
  return one_of(field, value, std::span<const std::string_view>(words.begin(), words.size()));
}

Problem one_of(std::string_view field, std::string_view value, std::span<const std::string_view> words) {
  for (std::string_view w : words)
    if (value == w) return std::nullopt;
  std::string list;
  for (std::string_view w : words) {
    if (!list.empty()) list += ", ";
    list += w;
  }
  return named(field, "必须是以下之一: " + list);
}

Problem file_id(std::string_view field, std::string_view value) {
  if (is_safe_file_component(value) && value.size() <= kIdText) return std::nullopt;
  return named(field, "只能由字母、数字和 . _ - 组成，且不含 \"..\"");
}

Problem record_id(std::string_view field, std::string_view value) {
  // Checked first so that a missing id gets its own message instead of the one about characters.
  if (value.empty()) return named(field, "不能为空");
  return file_id(field, value);
}

Problem account(std::string_view field, std::string_view value) {
  // The limit is 264 bytes: "node:" and ":password" add 14 to an id of 200, which makes 214.
  if (auto p = non_empty(field, value, kIdText + 64)) return p;
  return std::nullopt;
}

Problem http_url(std::string_view field, std::string_view value) {
  if (auto p = text(field, value, kUrlText)) return p;
  std::string_view rest;
  if (value.starts_with("https://")) rest = value.substr(8);
  else if (value.starts_with("http://")) rest = value.substr(7);
  else return named(field, "必须是 http:// 或 https:// 地址");
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return named(field, "缺少主机名");
  for (unsigned char c : authority)
    if (c == ' ' || c == '\\') return named(field, "主机名无效");
  return std::nullopt;
}

Problem port(std::string_view field, std::int64_t value) {
  // The 64-bit parameter lets an oversized number arrive whole; narrowed to 16 bits, 65537 would
  // pass as 1.
  if (value < 1 || value > 65535) return named(field, "必须在 1-65535 之间");
  return std::nullopt;
}

Problem cidr(std::string_view field, std::string_view value) {
  const std::size_t slash = value.find('/');
  const std::string addr(value.substr(0, slash));
  unsigned char buf[16];
  int max_prefix = 0;
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) max_prefix = 32;
  else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) max_prefix = 128;
  else return named(field, "不是有效的 IP 地址或网段");
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view p = value.substr(slash + 1);
  const auto prefix = util::text::parse_digits<int>(p);
  if (!prefix || *prefix > max_prefix)
    return named(field, "网段前缀长度无效");
  return std::nullopt;
}

Problem domain(std::string_view field, std::string_view value, bool suffix) {
  if (auto p = text(field, value, 253 + 1)) return p;
  std::string_view v = value;
  if (suffix && v.starts_with('.')) v.remove_prefix(1);
  if (v.ends_with('.')) v.remove_suffix(1);
  if (v.empty()) return named(field, "不是有效的域名");
  std::size_t from = 0;
  // The bound is <= so that an empty last label is seen. "a.." loses one dot above and becomes
  // "a."; from then reaches 2, equal to the size, and the empty label is refused.
  while (from <= v.size()) {
    const std::size_t dot = v.find('.', from);
    const std::string_view label = v.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return named(field, "不是有效的域名");
    for (unsigned char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c >= 0x80;
      if (!ok) return named(field, "不是有效的域名");
    }
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return std::nullopt;
}

}  // namespace zephlin::util::validate
