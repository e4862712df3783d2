/*
 * Provides two process-wide loggers, one printing to standard error and one discarding, each
 * created on first use.
 */
#include "util/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace zephlin::util {
namespace {
class StderrLogger final : public Logger {
 public:
  void log(LogLevel level, std::string_view message) override {
    static const char* names[] = {"debug", "info", "warn", "error"};
    std::lock_guard<std::mutex> g(m_);
    // The level indexes names, so the table must follow LogLevel's order. The precision bounds the
    // print, as a string_view need not end in a zero byte.
    std::fprintf(stderr, "[%s] %.*s\n", names[static_cast<int>(level)], static_cast<int>(message.size()),
                 message.data());
  }

 private:
  std::mutex m_;
};
class NullLogger final : public Logger {
 public:
  void log(LogLevel, std::string_view) override {}
};
}  // namespace

Logger& stderr_logger() {
  static StderrLogger l;
  return l;
}
Logger& null_logger() {
  static NullLogger l;
  return l;
}
}  // namespace zephlin::util
