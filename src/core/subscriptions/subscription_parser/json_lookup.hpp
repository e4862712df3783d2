#pragma once
// Lenient member lookups shared by the document readers: a member of the wrong kind counts as missing.
// Include only in .cpp files (full JSON header).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zephlin::subscription_parser::detail {

// The member under key, or nullptr when obj is not an object or has no such member.
inline const util::Json* member(const util::Json* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}
inline const util::Json* member(const util::Json& obj, std::string_view key) { return member(&obj, key); }

// The member under key when it is itself an object.
inline const util::Json* object_member(const util::Json* obj, std::string_view key) {
  const util::Json* m = member(obj, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

inline std::optional<std::string> as_string(const util::Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

inline std::optional<std::uint64_t> as_uint(const util::Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

inline std::optional<bool> as_bool(const util::Json* v) {
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

inline std::optional<std::string> string_member(const util::Json* obj, std::string_view key) {
  return as_string(member(obj, key));
}

// Alternative keys: the first one present decides, whatever its kind.
inline const util::Json* first_present(const util::Json* obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (const util::Json* m = member(obj, k)) return m;
  return nullptr;
}
inline std::optional<std::string> string_first(const util::Json* obj, std::initializer_list<std::string_view> keys) {
  return as_string(first_present(obj, keys));
}

// A value that fits a u32, else nothing (larger numbers are refused rather than cut).
inline std::optional<std::uint32_t> as_u32(const util::Json* v) {
  auto u = as_uint(v);
  if (!u || *u > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

}  // namespace zephlin::subscription_parser::detail
