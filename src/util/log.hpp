#pragma once
// Where the program's own notices go. The application log ring implements this; tests record.
#include <string_view>

namespace zephlin::util {

enum class LogLevel { debug, info, warn, error };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(LogLevel level, std::string_view message) = 0;
  void info(std::string_view m) { log(LogLevel::info, m); }
  void warn(std::string_view m) { log(LogLevel::warn, m); }
  void error(std::string_view m) { log(LogLevel::error, m); }
};

// Writes to the standard error stream; used before the application log exists.
Logger& stderr_logger();
// Drops everything.
Logger& null_logger();

}  // namespace zephlin::util
