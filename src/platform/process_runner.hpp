#pragma once
// Outside programs, started with an argument vector (never through a shell).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zephlin::platform {

struct RunOptions {
  // Nothing: wait as long as it takes. On expiry the child (and its process group) is killed.
  std::optional<std::chrono::milliseconds> timeout;
  // Empty: the caller's working directory.
  std::filesystem::path working_dir;
  // Added to (or replacing in) the caller's environment.
  std::map<std::string, std::string> extra_env;
  // Nothing: standard input is /dev/null.
  std::optional<std::string> stdin_text;
};

struct ProcessOutput {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, 0 when it exited
  bool timed_out = false;
  std::string stdout;  // NOLINT: glibc defines stdout/stderr as themselves, so these are plain names
  std::string stderr;
};

struct ExitStatus {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;

  bool operator==(const ExitStatus&) const = default;
};

// Called once per line (without its "\n" or "\r\n"), on a reader thread of the child.
using LineCallback = std::function<void(std::string_view line)>;

struct SpawnOptions {
  std::filesystem::path working_dir;
  std::map<std::string, std::string> extra_env;
  // A stream without a callback goes to /dev/null. Standard input is always /dev/null.
  LineCallback on_stdout_line;
  LineCallback on_stderr_line;
  // When set, both streams are written to this file instead (made anew, owner-only, never through a
  // link) and the callbacks are not used: the output then has no reader that can go away, so a
  // child outlives the process that started it.
  std::filesystem::path output_file;
};

// A long-running child. Destroying it kills the child when it still runs, and reaps it.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  virtual bool is_running() = 0;
  // The exit status once the child has ended (it is reaped then), else nothing. Once it has
  // answered, every line of the child's output has been delivered.
  virtual std::optional<ExitStatus> try_wait() = 0;
  // Waits for the end; nothing when the child still runs after `timeout` (no timeout: forever).
  virtual std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Signals our child only; after it has been reaped this fails instead of reaching a stranger.
  virtual util::Status send_signal(int signal) = 0;
  virtual util::Status kill() = 0;
};

// Errors of starting a program are the system's text with its code, such as
// "No such file or directory (os error 2)".
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs to the end, both outputs captured. A non-zero exit is an output, not an error.
  virtual util::Result<ProcessOutput> run(const std::vector<std::string>& argv, const RunOptions& options) = 0;
  virtual util::Result<std::unique_ptr<ChildProcess>> spawn(const std::vector<std::string>& argv,
                                                            const SpawnOptions& options) = 0;
};

}  // namespace zephlin::platform
