#pragma once
// An immutable JSON value that records can hold as a member without the full JSON header.
// Copies share the value.
#include <memory>

#include "util/json.hpp"

namespace zephlin::util {

class JsonValue {
 public:
  JsonValue();  // null
  explicit JsonValue(Json j);
  // A value already shared, such as a whole parsed document.
  explicit JsonValue(std::shared_ptr<const Json> shared);
  // A part of a shared value, kept alive by it: records read from one document refer into it
  // instead of each holding a copy of their part.
  JsonValue(const JsonValue& whole, const Json& part);
  const Json& get() const { return *p_; }
  const Json* operator->() const { return p_.get(); }
  const Json& operator*() const { return *p_; }
  bool operator==(const JsonValue& o) const;

 private:
  std::shared_ptr<const Json> p_;
};

}  // namespace zephlin::util
