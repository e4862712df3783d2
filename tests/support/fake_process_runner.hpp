#pragma once
// A process runner that starts nothing: it records every call and answers from a script.
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process_runner.hpp"

namespace zephlin::test {

// A child handed out by FakeProcessRunner::spawn; the test plays the program through it.
class FakeChild {
 public:
  explicit FakeChild(int pid) : pid_(pid) {}

  int pid() const { return pid_; }
  // Delivers a line to the callback given to spawn (nothing when it gave none).
  void emit_stdout(std::string_view line);
  void emit_stderr(std::string_view line);
  // Ends the child; waiters wake up.
  void exit(platform::ExitStatus status);
  bool running() const;
  // Every signal sent to it, in order (kill() records SIGKILL).
  std::vector<int> signals() const;

  // Signals that end the child when received; others are only recorded.
  std::set<int> fatal_signals{SIGTERM, SIGKILL};
  // Set before use: send_signal and kill fail with this text.
  std::optional<std::string> fail_signal;

 private:
  friend class FakeChildHandle;
  friend class FakeProcessRunner;
  util::Status receive(int signal);
  std::optional<platform::ExitStatus> wait_for(std::optional<std::chrono::milliseconds> timeout);

  const int pid_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<platform::ExitStatus> status_;
  std::vector<int> signals_;
  platform::LineCallback on_stdout_;
  platform::LineCallback on_stderr_;
};

class FakeProcessRunner final : public platform::ProcessRunner {
 public:
  struct RunCall {
    std::vector<std::string> argv;
    platform::RunOptions options;
  };
  struct SpawnCall {
    std::vector<std::string> argv;
    std::filesystem::path working_dir;
    std::map<std::string, std::string> extra_env;
  };
  using RunHandler = std::function<util::Result<platform::ProcessOutput>(const std::vector<std::string>& argv,
                                                                          const platform::RunOptions& options)>;

  util::Result<platform::ProcessOutput> run(const std::vector<std::string>& argv,
                                            const platform::RunOptions& options) override;
  util::Result<std::unique_ptr<platform::ChildProcess>> spawn(const std::vector<std::string>& argv,
                                                              const platform::SpawnOptions& options) override;

  // Answers for run, taken in order. When none is left, `handler` answers, else exit 0 and no output.
  void push_output(platform::ProcessOutput output);
  void push_output(int exit_code, std::string stdout_text = {}, std::string stderr_text = {});
  void push_error(std::string error);
  void set_handler(RunHandler handler);
  // Set before use: spawn fails with this text.
  void set_spawn_failure(std::optional<std::string> error);
  // Runs on every child spawn hands out, once its output is wired (to make it write or end at once).
  void on_spawn(std::function<void(FakeChild&)> f);

  std::vector<RunCall> run_calls() const;
  std::vector<SpawnCall> spawn_calls() const;
  // The children handed out by spawn, in order.
  std::vector<std::shared_ptr<FakeChild>> children() const;
  std::shared_ptr<FakeChild> last_child() const;

 private:
  mutable std::mutex m_;
  std::deque<util::Result<platform::ProcessOutput>> script_;
  RunHandler handler_;
  std::optional<std::string> spawn_failure_;
  std::function<void(FakeChild&)> on_spawn_;
  std::vector<RunCall> run_calls_;
  std::vector<SpawnCall> spawn_calls_;
  std::vector<std::shared_ptr<FakeChild>> children_;
  int next_pid_ = 40000;
};

}  // namespace zephlin::test
