#include "util/json_value.hpp"

#include <nlohmann/json.hpp>

namespace zephlin::util {
namespace {
const std::shared_ptr<const Json>& null_value() {
  static const std::shared_ptr<const Json> v = std::make_shared<const Json>();
  return v;
}
}  // namespace
JsonValue::JsonValue() : p_(null_value()) {}
JsonValue::JsonValue(Json j) : p_(std::make_shared<const Json>(std::move(j))) {}
JsonValue::JsonValue(std::shared_ptr<const Json> shared) : p_(shared ? std::move(shared) : null_value()) {}
JsonValue::JsonValue(const JsonValue& whole, const Json& part) : p_(whole.p_, &part) {}
bool JsonValue::operator==(const JsonValue& o) const { return p_ == o.p_ || *p_ == *o.p_; }
}  // namespace zephlin::util
