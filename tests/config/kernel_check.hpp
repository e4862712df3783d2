#pragma once
// Runs the kernel's "check" on a configuration as the kernel is handed it (without the host's
// rule labels): empty text when accepted, else its message.
#include <nlohmann/json.hpp>

#include <string>

#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "platform/process_runner.hpp"
#include "support/temp_dir.hpp"
#include "platform/linux/posix_process_runner.hpp"

namespace zephlin::test {

inline std::string kernel_check(const nlohmann::json& config) {
  TempDir dir;
  const auto file = dir / "check.json";
  write_file(file, kernel_manager::sanitize_config(config).dump(2));
  platform::PosixProcessRunner runner;
  platform::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  // Its folder is the kernel's working directory, as the program's runtime folder is.
  auto out = runner.run({ZEPHLIN_KERNEL_PATH, "check", "--disable-color", "-D", dir.path().string(), "-c", file.string()}, opts);
  if (!out.ok()) return "could not run the kernel: " + out.error();
  if (out->exit_code == 0) return "";
  return out->stderr.empty() ? "exit " + std::to_string(out->exit_code) : out->stderr;
}

}  // namespace zephlin::test
