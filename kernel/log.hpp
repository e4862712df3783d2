#pragma once
// The kernel's log lines: "LEVEL[SSSS] [id age] tag: text" on the console, the timestamp and
// file forms, colours, and the listeners behind the API's /logs stream.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::kernel {

enum class Level { trace = 0, debug, info, warn, error, fatal, panic };

std::optional<Level> parse_level(std::string_view text);  // "" counts as trace; "warning" as warn
std::string_view level_word(Level l);                       // upper case
std::string_view level_name(Level l);                       // lower case, as /logs types it

// Identity of one connection in its log lines.
struct ConnLog {
  uint32_t id = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

std::string format_age(std::chrono::steady_clock::duration d);

class KernelLog {
 public:
  struct Options {
    Level level = Level::trace;
    bool disabled = false;
    bool timestamp = false;
    bool color = true;
    std::string output;  // "", "stderr", "stdout" or a file path
  };
  using Listener = std::function<void(Level, const std::string& payload)>;

  explicit KernelLog(Options o);
  ~KernelLog();
  bool open(std::string* error);  // opens a file output

  void log(Level l, std::string_view tag, std::string_view text, const ConnLog* conn = nullptr);
  void trace(std::string_view tag, std::string_view t, const ConnLog* c = nullptr) { log(Level::trace, tag, t, c); }
  void debug(std::string_view tag, std::string_view t, const ConnLog* c = nullptr) { log(Level::debug, tag, t, c); }
  void info(std::string_view tag, std::string_view t, const ConnLog* c = nullptr) { log(Level::info, tag, t, c); }
  void warn(std::string_view tag, std::string_view t, const ConnLog* c = nullptr) { log(Level::warn, tag, t, c); }
  void error(std::string_view tag, std::string_view t, const ConnLog* c = nullptr) { log(Level::error, tag, t, c); }

  bool enabled(Level l) const { return !opts_.disabled && l >= opts_.level; }
  bool disabled() const { return opts_.disabled; }
  Level level() const { return opts_.level; }

  int subscribe(Listener l);
  void unsubscribe(int id);

  // Replaces the destination (tests): every finished line, with its newline.
  void set_line_sink(std::function<void(const std::string&)> sink);

 private:
  Options opts_;
  std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();
  std::mutex mu_;
  FILE* out_ = nullptr;
  bool own_file_ = false;
  std::function<void(const std::string&)> sink_;
  std::map<int, Listener> listeners_;
  int next_listener_ = 1;
};

// The process-wide failure line on standard error: "FATAL[SSSS] message".
void write_process_line(Level l, std::string_view message, bool color);
void set_process_start();

}  // namespace zephlin::kernel
