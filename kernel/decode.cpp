#include "kernel/decode.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace zephlin::kernel {

std::string json_kind(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::null: return "null";
    case OJson::value_t::boolean: return "bool";
    case OJson::value_t::string: return "string";
    case OJson::value_t::array: return "array";
    case OJson::value_t::object: return "object";
    default: return "number";
  }
}

void fail_type(const std::string& path, const OJson& v, std::string_view go_type) {
  std::string text = "json: cannot unmarshal " + json_kind(v) + " into Go value of type " + std::string(go_type);
  throw DecodeError(path.empty() ? text : path + ": " + text);
}

std::string join_path(const std::string& base, std::string_view key) {
  if (base.empty()) return std::string(key);
  return base + "." + std::string(key);
}

std::string index_path(const std::string& base, size_t i) { return base + "[" + std::to_string(i) + "]"; }

ObjReader::ObjReader(const OJson& j, std::string path) : j_(j), path_(std::move(path)) {
  if (!j_.is_object()) fail_type(path_, j_, "object");
}

const OJson* ObjReader::get(std::string_view key) {
  seen_.emplace(key);
  auto it = j_.find(std::string(key));
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool ObjReader::has(std::string_view key) const {
  auto it = j_.find(std::string(key));
  return it != j_.end() && !it->is_null();
}

std::optional<std::string> ObjReader::str(std::string_view key) {
  const OJson* v = get(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail_type(sub(key), *v, "string");
  return v->get<std::string>();
}

bool ObjReader::boolean(std::string_view key) {
  const OJson* v = get(key);
  if (!v) return false;
  if (!v->is_boolean()) fail_type(sub(key), *v, "bool");
  return v->get<bool>();
}

std::optional<int64_t> ObjReader::integer(std::string_view key, int64_t min, int64_t max, std::string_view go_type) {
  const OJson* v = get(key);
  if (!v) return std::nullopt;
  int64_t n = 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) fail_type(sub(key), *v, go_type);
    n = v->get<int64_t>();
  } else {
    fail_type(sub(key), *v, go_type);
  }
  if (n < min || n > max) fail_type(sub(key), *v, go_type);
  return n;
}

std::vector<std::string> ObjReader::str_list(std::string_view key) {
  std::vector<std::string> out;
  const OJson* v = get(key);
  if (!v) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
    return out;
  }
  if (!v->is_array()) fail_type(sub(key), *v, "[]string");
  for (size_t i = 0; i < v->size(); ++i) {
    const OJson& e = (*v)[i];
    if (!e.is_string()) fail_type(index_path(sub(key), i), e, "string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<uint16_t> ObjReader::u16_list(std::string_view key) {
  std::vector<uint16_t> out;
  const OJson* v = get(key);
  if (!v) return out;
  auto one = [&](const OJson& e, const std::string& p) {
    if (!e.is_number_integer() || e.get<int64_t>() < 0 || e.get<int64_t>() > 65535) fail_type(p, e, "uint16");
    out.push_back(static_cast<uint16_t>(e.get<int64_t>()));
  };
  if (v->is_array()) {
    for (size_t i = 0; i < v->size(); ++i) one((*v)[i], index_path(sub(key), i));
  } else {
    one(*v, sub(key));
  }
  return out;
}

std::optional<int64_t> ObjReader::duration_ms(std::string_view key) {
  const OJson* v = get(key);
  if (!v) return std::nullopt;
  if (v->is_number()) return static_cast<int64_t>(v->get<double>() * 1000.0);
  if (!v->is_string()) fail_type(sub(key), *v, "Duration");
  auto ms = parse_duration_ms(v->get<std::string>());
  if (!ms) throw DecodeError(sub(key) + ": time: invalid duration \"" + v->get<std::string>() + "\"");
  return ms;
}

std::vector<const OJson*> ObjReader::list(std::string_view key) {
  std::vector<const OJson*> out;
  const OJson* v = get(key);
  if (!v) return out;
  if (v->is_array()) {
    for (const auto& e : *v) out.push_back(&e);
  } else if (v->is_object()) {
    out.push_back(v);
  } else {
    fail_type(sub(key), *v, "[]object");
  }
  return out;
}

void ObjReader::finish() const {
  for (auto it = j_.begin(); it != j_.end(); ++it) {
    if (!seen_.count(it.key())) throw DecodeError(sub(it.key()) + ": json: unknown field \"" + it.key() + "\"");
  }
}

std::optional<int64_t> parse_duration_ms(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  double total_ns = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) return std::nullopt;
    double num = 0;
    try {
      num = std::stod(std::string(s.substr(0, i)));
    } catch (...) {
      return std::nullopt;
    }
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    double mul = 0;
    if (unit == "ns") mul = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mul = 1e3;
    else if (unit == "ms") mul = 1e6;
    else if (unit == "s") mul = 1e9;
    else if (unit == "m") mul = 60e9;
    else if (unit == "h") mul = 3600e9;
    else if (unit == "d") mul = 86400e9;
    else return std::nullopt;
    total_ns += num * mul;
  }
  int64_t ms = static_cast<int64_t>(total_ns / 1e6);
  return neg ? -ms : ms;
}

std::pair<size_t, size_t> row_column(std::string_view text, size_t offset) {
  size_t row = 1, col = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++row;
      col = 1;
    } else {
      ++col;
    }
  }
  return {row, col};
}

}  // namespace zephlin::kernel
