#pragma once
// A clock that reads what the test sets, and ids counted up from one.
#include <chrono>
#include <string>

#include "util/ids.hpp"
#include "util/time_util.hpp"

namespace zephlin::test {

class FixedClock final : public util::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t = {}) : t_(t) {}
  static FixedClock at_ms(long long ms) {
    return FixedClock(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  }
  std::chrono::system_clock::time_point now() const override { return t_; }
  // Runs on, so a wait with a deadline still ends; advance() moves it ahead as well.
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now() + ahead_; }
  void set(std::chrono::system_clock::time_point t) { t_ = t; }
  void advance(std::chrono::milliseconds d) {
    t_ += d;
    ahead_ += d;
  }

 private:
  std::chrono::system_clock::time_point t_;
  std::chrono::milliseconds ahead_{0};
};

// "00000000-0000-4000-8000-000000000001", "...002", ...: valid version 4 texts in a known order.
class SequenceIds final : public util::IdSource {
 public:
  std::string uuid() override {
    std::string n = std::to_string(++count);
    return "00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
  }
  int count = 0;
};

}  // namespace zephlin::test
