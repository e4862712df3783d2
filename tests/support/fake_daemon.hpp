/*
 * Stands in for the daemon behind the kernel manager: tests preset answers and errors in public
 * fields, and most operations append a name to one ordered call list before answering. Calls are
 * recorded even when they are set to fail. State fields stay as the test set them, except that
 * install and uninstall flip the installed flag and status queries use up scripted answers.
 */
#pragma once
// A kernel daemon that answers from what the test sets and records what was asked of it.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/kernel_manager/kernel_manager.hpp"

namespace zephlin::test {

class FakeDaemon final : public kernel_manager::Daemon {
 public:
  bool is_alive(const std::filesystem::path&) override {
    std::lock_guard<std::mutex> g(m_);
    calls.push_back("ping");
    return alive;
  }
  // Not added to the call list, so tests that compare the list need not expect it.
  bool task_exists() override {
    std::lock_guard<std::mutex> g(m_);
    return installed;
  }
  util::Status ensure_running(const std::filesystem::path&) override {
    std::lock_guard<std::mutex> g(m_);
    calls.push_back("ensure_running");
    if (ensure_error) return util::err(*ensure_error);
    return {};
  }
  // Scripted answers are taken in order; after them `status` answers.
  std::optional<Status> query_status(const std::filesystem::path&) override {
    std::lock_guard<std::mutex> g(m_);
    calls.push_back("status");
    // A scripted nullopt is an answer too and uses up its turn.
    if (!scripted.empty()) {
      auto s = scripted.front();
      scripted.pop_front();
      return s;
    }
    return status;
  }
  util::Status request_stop(const std::filesystem::path&) override {
    std::lock_guard<std::mutex> g(m_);
    calls.push_back("stop");
    if (stop_error) return util::err(*stop_error);
    return {};
  }
  util::Result<std::uint32_t> request_start(const std::filesystem::path&, const util::Json& config) override {
    std::lock_guard<std::mutex> g(m_);
    calls.push_back("start");
    // The config is kept even when the start then fails.
    started.push_back(config);
    if (start_error) return util::err(*start_error);
    return start_pid;
  }
  util::Result<Logs> fetch_logs(const std::filesystem::path&, std::uint64_t after) override {
    std::lock_guard<std::mutex> g(m_);
    calls.push_back("logs " + std::to_string(after));
    if (logs_error) return util::err(*logs_error);
    Logs out{log_seq, {}};
    // With three lines and after = 1, entries 2 and 3 are returned. log_seq is reported as set and
    // does not follow the number of lines.
    for (std::size_t i = 0; i < log_lines.size(); ++i)
      if (i + 1 > after) out.entries.push_back(log_lines[i]);
    return out;
  }
  // Reads the flag without the lock, so set it before other threads call in.
  bool is_disabled() override { return disabled; }
  util::Status install_from_app(const std::filesystem::path&, const std::filesystem::path&) override {
    std::lock_guard<std::mutex> g(m_);
    calls.push_back("install");
    if (install_error) return util::err(*install_error);
    // Reached on success alone; a failed install leaves the flag as it was.
    installed = true;
    return {};
  }
  util::Status uninstall_from_app(const std::filesystem::path&, const std::filesystem::path&) override {
    std::lock_guard<std::mutex> g(m_);
    calls.push_back("uninstall");
    installed = false;
    return {};
  }
  // Returns a copy taken under the lock, usable while other threads still call the daemon.
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> g(m_);
    return calls;
  }

  bool alive = false;
  bool installed = false;
  bool disabled = false;
  std::optional<std::string> install_error;
  std::optional<std::string> ensure_error;
  std::optional<std::string> stop_error;
  std::optional<std::string> start_error;
  std::optional<std::string> logs_error;
  std::uint32_t start_pid = 4242;
  std::optional<Status> status;
  std::deque<std::optional<Status>> scripted;
  // The daemon's log: entry i has sequence number i + 1.
  std::vector<kernel_manager::LogEntry> log_lines;
  std::uint64_t log_seq = 0;
  std::vector<std::string> calls;
  std::vector<util::Json> started;

 private:
  std::mutex m_;
};

}  // namespace zephlin::test
