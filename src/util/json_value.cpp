#include "util/json_value.hpp"

#include <nlohmann/json.hpp>

namespace zephlin::util {
namespace {
const std::shared_ptr<const Json>& null_value() {
  static const std::shared_ptr<const Json> v = std::make_shared<const Json>();
  return v;
}
}  // namespace

JsonValue::Recipe::~Recipe() = default;

const Json& JsonValue::Recipe::value() const {
  // A build that throws leaves the flag unset: the next reader tries again.
  std::call_once(once_, [this] { value_ = std::make_unique<const Json>(build()); });
  return *value_;
}

JsonValue::JsonValue() : p_(null_value()) {}
JsonValue::JsonValue(Json j) : p_(std::make_shared<const Json>(std::move(j))) {}
JsonValue::JsonValue(std::shared_ptr<const Json> shared) : p_(shared ? std::move(shared) : null_value()) {}
JsonValue::JsonValue(const JsonValue& whole, const Json& part) {
  if (whole.recipe_) p_ = std::shared_ptr<const Json>(whole.recipe_, &part);
  else p_ = std::shared_ptr<const Json>(whole.p_, &part);
}
JsonValue::JsonValue(std::shared_ptr<const Recipe> recipe) : recipe_(std::move(recipe)) {
  if (!recipe_) p_ = null_value();
}

bool JsonValue::operator==(const JsonValue& o) const {
  if (recipe_ || o.recipe_) return recipe_ == o.recipe_ || get() == o.get();
  return p_ == o.p_ || *p_ == *o.p_;
}
}  // namespace zephlin::util
