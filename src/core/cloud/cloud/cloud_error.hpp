#pragma once
// The one failure value of the cloud account: a stable code for the front end and a Chinese message
// for the user.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zephlin::cloud {

struct CloudError {
  std::string code;
  std::string message;
  bool operator==(const CloudError&) const = default;
};

CloudError error(std::string_view code, std::string_view message);

struct Done {};

// A value or a CloudError.
template <class T>
class [[nodiscard]] CloudResult {
 public:
  CloudResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  CloudResult(CloudError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const CloudError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, CloudError> v_;
};

using CloudStatus = CloudResult<Done>;

}  // namespace zephlin::cloud
