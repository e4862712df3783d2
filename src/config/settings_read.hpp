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

}  // namespace zephlin::config::settings
