#include "core/kernel/kernel_manager/log_entry_record.hpp"
#include "util/record.hpp"
#include "util/time_util.hpp"
#include "util/record_define.hpp"

namespace zephlin::kernel_manager {

const util::rec::Table<LogEntry>& record_table(const LogEntry*) {
  using R = LogEntry;
  static const util::rec::Table<R> t{"LogEntry",
                                     {util::rec::required("level", &R::level), util::rec::required("message", &R::message),
                                      util::rec::required("at", &R::at)}};
  return t;
}

namespace {
// The kernel names what a failed login typed ("password=...", or the whole "Proxy-Authorization=..."
// header) at the end of its line: a guest's attempt, or the user's own password mistyped, is not for
// the log.
void hide_typed_credentials(std::string& message) {
  for (std::string_view key : {"password=", "Proxy-Authorization="}) {
    const auto at = message.find(key);
    if (at == std::string::npos) continue;
    if (message.find("authentication failed") == std::string::npos) continue;
    message.replace(at + key.size(), std::string::npos, "***");
  }
}
}  // namespace

void KernelManager::push_log_entry(LogEntry e) {
  hide_typed_credentials(e.message);
  auto l = logs_.lock();
  // Old lines go, so the output readers never wait for anyone.
  while (l->size() >= kLogCapacity) l->pop_front();
  l->push_back(std::move(e));
}

void KernelManager::push_log(std::string level, std::string message) {
  std::string at = time_util::to_rfc3339_utc(now());
  push_log_entry(LogEntry{std::move(level), std::move(message), std::move(at)});
}

std::vector<LogEntry> KernelManager::log_snapshot() {
  auto l = logs_.lock();
  return std::vector<LogEntry>(l->begin(), l->end());
}

void KernelManager::clear_logs() { logs_.lock()->clear(); }

std::vector<std::string> recent_problems(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < 5; ++it)
    if (it->level == "warn" || it->level == "error") out.push_back(it->message);
  return out;
}

std::optional<std::string> parse_log_level(std::string_view line) {
  auto b = line.find('[');
  if (b == std::string_view::npos || b == 0) return std::nullopt;
  std::string_view w = line.substr(0, b);
  if (w == "INFO") return "info";
  if (w == "WARN") return "warn";
  if (w == "TRACE" || w == "DEBUG") return "debug";
  if (w == "ERROR" || w == "FATAL" || w == "PANIC") return "error";
  return std::nullopt;
}

}  // namespace zephlin::kernel_manager

ZEPHLIN_RECORD(zephlin::kernel_manager::LogEntry);
