/*
 * Carries failure as a return value: a T or the Error from err() converts implicitly into a Result
 * or Status, so functions return either directly. Callers test ok() before reading the value or
 * the error.
 */
#pragma once
// A value or an error text: what most operations of the program return.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace zephlin::util {

struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  // Moves the value out of an expiring Result; ok() stays true afterwards, though the value left
  // inside is moved-from.
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Needs a failed Result: on a success std::get throws std::bad_variant_access.
  const std::string& error() const { return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  void check() const {
    if (!ok()) throw std::logic_error("Result has no value: " + std::get<1>(v_).message);
  }
  std::variant<T, Error> v_;
};

// Success or an error text.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e.message)) {}
  static Status success() { return Status(); }
  // Failure is the presence of a message, so err("") still counts as failed.
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // Call only when ok() is false, since the optional is dereferenced unchecked.
  const std::string& error() const { return *error_; }
  Error take_error() const { return Error{*error_}; }

 private:
  std::optional<std::string> error_;
};

}  // namespace zephlin::util
