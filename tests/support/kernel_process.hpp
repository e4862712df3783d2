#pragma once
// The real kernel run on a configuration of the test's own, in a folder of its own (its working
// directory), its output kept; ended with the object.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/posix_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {

class KernelProcess {
 public:
  explicit KernelProcess(const nlohmann::json& config, std::map<std::string, std::string> env = {}) {
    const auto file = dir_ / "config.json";
    std::ofstream(file) << config.dump();
    platform::SpawnOptions o;
    o.extra_env = std::move(env);
    auto on_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      output_ += std::string(line) + "\n";
      cv_.notify_all();
    };
    o.on_stderr_line = on_line;
    o.on_stdout_line = on_line;
    auto child = runner_.spawn({ZEPHLIN_KERNEL_PATH, "run", "--disable-color", "-D", dir_.path().string(), "-c",
                                file.string()},
                               o);
    if (child.ok()) child_ = std::move(*child);
  }
  ~KernelProcess() {
    if (child_) (void)child_->kill();
    // Its output readers write here until they are joined: the child goes first.
    child_.reset();
  }
  KernelProcess(const KernelProcess&) = delete;
  KernelProcess& operator=(const KernelProcess&) = delete;

  // Whether the kernel said a line holding text within the limit.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return output_.find(text) != std::string::npos; });
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  platform::PosixProcessRunner runner_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
};

}  // namespace zephlin::test
