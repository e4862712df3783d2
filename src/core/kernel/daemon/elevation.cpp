#include "core/kernel/daemon/elevation.hpp"

#include <filesystem>

#include "platform/process_runner.hpp"

namespace zephlin::daemon {

util::Status run_elevated(platform::ProcessRunner& runner, const std::vector<std::string>& argv) {
  std::vector<std::string> full{"pkexec"};
  full.insert(full.end(), argv.begin(), argv.end());
  auto out = runner.run(full, platform::RunOptions{});
  if (!out.ok()) return util::err("请求管理员权限失败: " + out.error());
  // pkexec answers 126 when its prompt was dismissed and 127 when no authorisation was given;
  // any other code is the program's own.
  if (out->exit_code == 126) return util::err("已取消管理员授权");
  if (out->exit_code == 127) return util::err("未获得管理员授权");
  if (out->exit_code != 0) {
    std::string what = argv.empty() ? std::string() : std::filesystem::path(argv[0]).filename().string();
    if (argv.size() > 1) what += " " + argv[1];
    return util::err("以管理员权限运行 " + what + " 失败 (退出码 " + std::to_string(out->exit_code) + ")");
  }
  return {};
}

}  // namespace zephlin::daemon
