/*
 * Keeps each logged message with its level in memory, in arrival order; appending takes the mutex,
 * while a test reading lines directly does not.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace zephlin::test {

class RecordingLogger final : public util::Logger {
 public:
  void log(util::LogLevel level, std::string_view message) override {
    std::lock_guard<std::mutex> g(m_);
    lines.push_back({level, std::string(message)});
  }
  struct Line {
    util::LogLevel level;
    std::string message;
  };
  std::vector<Line> lines;

 private:
  std::mutex m_;
};

}  // namespace zephlin::test
