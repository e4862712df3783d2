#pragma once
// ASCII-only helpers: protocol words (schemes, header names, rule options) and decimal digits, where
// Unicode rules must not apply.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zephlin::util::text {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Decimal digits only (no sign), within U; nothing for anything else.
template <class U>
constexpr std::optional<U> parse_digits(std::string_view s) {
  static_assert(std::is_integral_v<U> && sizeof(U) <= 8);
  if (s.empty()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<U>::max());
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return static_cast<U>(n);
}

// An optional "+", then decimal digits only, within U.
template <class U>
constexpr std::optional<U> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_digits<U>(s);
}

// An optional "+", then decimal digits only, within 64 bits; nothing for anything else.
constexpr std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_unsigned<std::uint64_t>(s); }

// An optional "+" or "-", then decimal digits only, within 64 bits signed.
constexpr std::optional<std::int64_t> parse_i64(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  const auto m = parse_digits<std::uint64_t>(s);
  constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!m || *m > limit + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*m);
  return *m == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*m);
}

// Hexadecimal digits only (either case, no "0x"), within U.
template <class U>
constexpr std::optional<U> parse_hex(std::string_view s) {
  static_assert(std::is_unsigned_v<U> && sizeof(U) <= 8);
  if (s.empty()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<U>::max());
  std::uint64_t n = 0;
  for (char c : s) {
    std::uint64_t d = 0;
    if (c >= '0' && c <= '9') d = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<std::uint64_t>(c - 'A' + 10);
    else return std::nullopt;
    if (n > (max - d) / 16) return std::nullopt;
    n = n * 16 + d;
  }
  return static_cast<U>(n);
}

}  // namespace zephlin::util::text
