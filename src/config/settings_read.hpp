#pragma once
// Lenient reads of the settings object: a value of another JSON type counts as absent.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zephlin::config::settings {

inline const util::Json* member(const util::Json& s, std::string_view key) {
  if (!s.is_object()) return nullptr;
  auto it = s.find(key);
  return it == s.end() ? nullptr : &*it;
}

inline std::optional<bool> boolean(const util::Json& s, std::string_view key) {
  const util::Json* v = member(s, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
// Only the JSON value true counts.
inline bool is_true(const util::Json& s, std::string_view key) { return boolean(s, key).value_or(false); }

inline const std::string* text(const util::Json& s, std::string_view key) {
  const util::Json* v = member(s, key);
  if (!v || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

// An unsigned integer in 1..65535 (the settings store keeps ports there); anything else is the default.
inline std::uint16_t port(const util::Json& s, std::string_view key, std::uint16_t fallback) {
  const util::Json* v = member(s, key);
  if (!v || !(v->is_number_unsigned() || v->is_number_integer())) return fallback;
  if (v->is_number_integer() && v->get<std::int64_t>() < 0) return fallback;
  const auto n = v->get<std::uint64_t>();
  if (n == 0 || n > 65535) return fallback;
  return static_cast<std::uint16_t>(n);
}

}  // namespace zephlin::config::settings
