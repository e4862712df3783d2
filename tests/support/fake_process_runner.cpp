/*
 * Models a spawned program as one shared FakeChild with two sides: the test drives it through
 * emit_stdout(), emit_stderr() and exit(), while the code under test holds a FakeChildHandle that
 * forwards to it. The child's status is the meeting point: exit() or a fatal signal sets it and
 * wakes waiters. The runner keeps its own reference to each child, so a test can still inspect one
 * after its handle is gone. run() involves no child and answers straight from the script or
 * handler.
 */
#include "support/fake_process_runner.hpp"

namespace zephlin::test {

using platform::ExitStatus;
using platform::ProcessOutput;

void FakeChild::emit_stdout(std::string_view line) {
  platform::LineCallback cb;
  {
    std::lock_guard<std::mutex> g(m_);
    // The callback is copied under the lock and called outside it, so it may call running(),
    // exit() or other methods of this child without deadlocking.
    cb = on_stdout_;
  }
  if (cb) cb(line);
}

void FakeChild::emit_stderr(std::string_view line) {
  platform::LineCallback cb;
  {
    std::lock_guard<std::mutex> g(m_);
    cb = on_stderr_;
  }
  if (cb) cb(line);
}

void FakeChild::exit(ExitStatus status) {
  {
    std::lock_guard<std::mutex> g(m_);
    // The first ending wins: exiting a child that a signal has already ended leaves the signal's
    // status in place.
    if (!status_) status_ = status;
  }
  cv_.notify_all();
}

bool FakeChild::running() const {
  std::lock_guard<std::mutex> g(m_);
  return !status_;
}

std::vector<int> FakeChild::signals() const {
  std::lock_guard<std::mutex> g(m_);
  return signals_;
}

// A set fail_signal wins over everything, and neither failure records the signal. A signal outside
// fatal_signals is recorded and the child keeps running. With the default set, SIGTERM stores exit
// code -1 with signal SIGTERM and wakes waiters.
util::Status FakeChild::receive(int signal) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (fail_signal) return util::err(*fail_signal);
    if (status_) return util::err("No such process (os error 3)");
    signals_.push_back(signal);
    if (!fatal_signals.count(signal)) return util::Status::success();
    status_ = ExitStatus{-1, signal};
  }
  cv_.notify_all();
  return util::Status::success();
}

std::optional<ExitStatus> FakeChild::wait_for(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> g(m_);
  // The predicate covers a child that ended before the wait began. Without a timeout this blocks
  // until the child ends; a timeout that runs out gives an empty result, and zero milliseconds
  // makes it a plain poll for try_wait().
  if (timeout)
    cv_.wait_for(g, *timeout, [&] { return status_.has_value(); });
  else
    cv_.wait(g, [&] { return status_.has_value(); });
  return status_;
}

class FakeChildHandle final : public platform::ChildProcess {
 public:
  explicit FakeChildHandle(std::shared_ptr<FakeChild> c) : c_(std::move(c)) {}
  ~FakeChildHandle() override {
    // Like the real one: a child still running dies with its handle.
    if (c_->running()) c_->receive(SIGKILL).ok();
  }
  int pid() const override { return c_->pid(); }
  bool is_running() override { return c_->running(); }
  std::optional<ExitStatus> try_wait() override { return c_->wait_for(std::chrono::milliseconds(0)); }
  std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout) override {
    return c_->wait_for(timeout);
  }
  util::Status send_signal(int signal) override { return c_->receive(signal); }
  util::Status kill() override {
    // Killing an ended child succeeds and records nothing, whereas send_signal() on it reports
    // that there is no such process.
    if (!c_->running()) return util::Status::success();
    return c_->receive(SIGKILL);
  }

 private:
  std::shared_ptr<FakeChild> c_;
};

util::Result<ProcessOutput> FakeProcessRunner::run(const std::vector<std::string>& argv,
                                                   const platform::RunOptions& options) {
  RunHandler handler;
  {
    std::lock_guard<std::mutex> g(m_);
    // Recorded before an answer is picked, so calls that end in a scripted error are logged too.
    run_calls_.push_back({argv, options});
    if (!script_.empty()) {
      auto next = std::move(script_.front());
      script_.pop_front();
      return next;
    }
    handler = handler_;
  }
  if (handler) return handler(argv, options);
  ProcessOutput out;
  out.exit_code = 0;
  return out;
}

util::Result<std::unique_ptr<platform::ChildProcess>> FakeProcessRunner::spawn(const std::vector<std::string>& argv,
                                                                               const platform::SpawnOptions& options) {
  std::lock_guard<std::mutex> g(m_);
  spawn_calls_.push_back({argv, options.working_dir, options.extra_env});
  // A failed spawn is still logged, but creates no child and uses up no pid: the first successful
  // spawn gets 40000 either way.
  if (spawn_failure_) return util::err(*spawn_failure_);
  auto child = std::make_shared<FakeChild>(next_pid_++);
  child->on_stdout_ = options.on_stdout_line;
  child->on_stderr_ = options.on_stderr_line;
  children_.push_back(child);
  // The hook runs with the runner's mutex held. It may act on the child it is given, but neither
  // it nor a line callback it triggers may call back into this runner, because the mutex is not
  // recursive.
  if (on_spawn_) on_spawn_(*child);
  return std::unique_ptr<platform::ChildProcess>(std::make_unique<FakeChildHandle>(child));
}

void FakeProcessRunner::on_spawn(std::function<void(FakeChild&)> f) {
  std::lock_guard<std::mutex> g(m_);
  on_spawn_ = std::move(f);
}

void FakeProcessRunner::push_output(ProcessOutput output) {
  std::lock_guard<std::mutex> g(m_);
  script_.emplace_back(std::move(output));
}

void FakeProcessRunner::push_output(int exit_code, std::string stdout_text, std::string stderr_text) {
  ProcessOutput out;
  out.exit_code = exit_code;
  out.stdout = std::move(stdout_text);
  out.stderr = std::move(stderr_text);
  push_output(std::move(out));
}

void FakeProcessRunner::push_error(std::string error) {
  std::lock_guard<std::mutex> g(m_);
  script_.emplace_back(util::err(std::move(error)));
}

void FakeProcessRunner::set_handler(RunHandler handler) {
  std::lock_guard<std::mutex> g(m_);
  handler_ = std::move(handler);
}

void FakeProcessRunner::set_spawn_failure(std::optional<std::string> error) {
  std::lock_guard<std::mutex> g(m_);
  spawn_failure_ = std::move(error);
}

std::vector<FakeProcessRunner::RunCall> FakeProcessRunner::run_calls() const {
  std::lock_guard<std::mutex> g(m_);
  return run_calls_;
}

std::vector<FakeProcessRunner::SpawnCall> FakeProcessRunner::spawn_calls() const {
  std::lock_guard<std::mutex> g(m_);
  return spawn_calls_;
}

std::vector<std::shared_ptr<FakeChild>> FakeProcessRunner::children() const {
  std::lock_guard<std::mutex> g(m_);
  return children_;
}

std::shared_ptr<FakeChild> FakeProcessRunner::last_child() const {
  std::lock_guard<std::mutex> g(m_);
  return children_.empty() ? nullptr : children_.back();
}

}  // namespace zephlin::test
