/*
 * Turns log calls that pass the level filter into one finished line for a console, file or sink,
 * and into a plain payload for subscribed listeners. The constructor picks a standard stream at
 * once, while a file path has no destination until open() succeeds, so open() belongs before the
 * first log(). The text is built without a lock; one mutex then orders the output, the sink and
 * the listener table. The process line at the end needs no KernelLog and counts from its own start
 * time.
 */
#include "kernel/log.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace zephlin::kernel {

namespace {

std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

const char* level_color(Level l) {
  switch (l) {
    case Level::trace:
    case Level::debug: return "37";
    case Level::info: return "36";
    case Level::warn: return "33";
    default: return "31";
  }
}

// Pads to at least four digits: 7 seconds give "0007", and 12345 keeps all five.
std::string seconds_since(std::chrono::steady_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(s));
  return buf;
}

}  // namespace

std::optional<Level> parse_level(std::string_view t) {
  if (t.empty() || t == "trace") return Level::trace;
  if (t == "debug") return Level::debug;
  if (t == "info") return Level::info;
  if (t == "warn" || t == "warning") return Level::warn;
  if (t == "error") return Level::error;
  if (t == "fatal") return Level::fatal;
  if (t == "panic") return Level::panic;
  return std::nullopt;
}

// The table follows the enum's numeric order, so a new level needs its word at the same index here
// and in level_name.
std::string_view level_word(Level l) {
  static const char* w[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC"};
  return w[static_cast<int>(l)];
}

std::string_view level_name(Level l) {
  static const char* w[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
  return w[static_cast<int>(l)];
}

// The form depends on the size: 850 ms gives "850ms", 1234 ms gives "1.23s" and 125000 ms gives
// "2m5s", which drops the remaining milliseconds.
std::string format_age(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  char buf[32];
  if (ms < 1000) {
    std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(ms));
  } else if (ms < 60000) {
    std::snprintf(buf, sizeof buf, "%.2fs", ms / 1000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%lldm%llds", static_cast<long long>(ms / 60000), static_cast<long long>((ms % 60000) / 1000));
  }
  return buf;
}

KernelLog::KernelLog(Options o) : opts_(std::move(o)) {
  if (opts_.output.empty() || opts_.output == "stderr")
    out_ = stderr;
  else if (opts_.output == "stdout")
    out_ = stdout;
}

// own_file_ is set only by a successful open(), so stderr and stdout are left open for the rest of
// the process.
KernelLog::~KernelLog() {
  if (own_file_ && out_) std::fclose(out_);
}

bool KernelLog::open(std::string* error) {
  // A standard stream was already chosen by the constructor, and a disabled log must not create a
  // file.
  if (out_ || opts_.disabled) return true;
  out_ = std::fopen(opts_.output.c_str(), "a");
  if (!out_) {
    if (error) *error = "open log file: open " + opts_.output + ": " + std::strerror(errno);
    return false;
  }
  own_file_ = true;
  // Escape codes would end up as text in the file, so colour goes off whatever the options asked
  // for.
  opts_.color = false;
  return true;
}

void KernelLog::log(Level l, std::string_view tag, std::string_view text, const ConnLog* conn) {
  if (!enabled(l)) return;
  std::string payload;
  std::string colored_prefix;
  if (conn) {
    std::string idage = "[" + std::to_string(conn->id) + " " + format_age(std::chrono::steady_clock::now() - conn->start) + "]";
    payload += idage + " ";
    // Ids map to palette entries 16 to 231, so a connection keeps one colour in all its lines: id
    // 1000 gives 1000 % 216 + 16 = 152.
    if (opts_.color)
      colored_prefix = "\x1b[38;5;" + std::to_string(conn->id % 216 + 16) + "m" + idage + "\x1b[0m ";
    else
      colored_prefix = idage + " ";
  }
  std::string body;
  if (!tag.empty()) {
    body += tag;
    body += ": ";
  }
  body += text;
  payload += body;

  std::string line;
  bool console = !own_file_;
  if (opts_.timestamp) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%z %Y-%m-%d %H:%M:%S ", &tm);
    line = buf;
  }
  std::string word(level_word(l));
  if (console && opts_.color) word = std::string("\x1b[") + level_color(l) + "m" + word + "\x1b[0m";
  line += word;
  if (!opts_.timestamp && console)
    line += "[" + seconds_since(born_) + "] ";
  else
    line += " ";
  line += colored_prefix + body + "\n";

  // Held through the write and the callbacks, so lines don't interleave. A sink or listener that
  // logs, subscribes or unsubscribes on this object would deadlock here.
  std::lock_guard<std::mutex> lock(mu_);
  if (sink_) {
    sink_(line);
  } else if (out_) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  for (auto& [id, listener] : listeners_) listener(l, payload);
}

int KernelLog::subscribe(Listener l) {
  std::lock_guard<std::mutex> lock(mu_);
  int id = next_listener_++;
  listeners_[id] = std::move(l);
  return id;
}

// Waits for a log() in progress, so after the return the listener is neither running nor called
// again.
void KernelLog::unsubscribe(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  listeners_.erase(id);
}

void KernelLog::set_line_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(mu_);
  sink_ = std::move(sink);
}

void set_process_start() { g_process_start = std::chrono::steady_clock::now(); }

void write_process_line(Level l, std::string_view message, bool color) {
  std::string word(level_word(l));
  if (color) word = std::string("\x1b[") + level_color(l) + "m" + word + "\x1b[0m";
  std::string line = word + "[" + seconds_since(g_process_start) + "] " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zephlin::kernel
