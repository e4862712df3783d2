#include "core/kernel/winsys/winsys.hpp"

#include "platform/process_runner.hpp"
#include "platform/process_table.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::winsys {

bool is_elevated() { return platform::process_is_elevated(); }

util::Status run_elevated(platform::ProcessRunner& runner, const std::vector<std::string>& argv) {
  std::vector<std::string> full{"pkexec"};
  full.insert(full.end(), argv.begin(), argv.end());
  auto out = runner.run(full, platform::RunOptions{});
  if (!out.ok()) return util::err("请求管理员权限失败: " + out.error());
  // pkexec answers 126 when the prompt was dismissed and 127 when it was refused; the program's own
  // failure is its exit code. All read the same to the user.
  if (out->exit_code != 0) return util::err("已取消管理员授权或脚本执行失败");
  return {};
}

bool is_virtual_adapter(std::string_view name) {
  static constexpr std::string_view kPatterns[] = {
      "wintun",   "utun",      "tun",    "tap",       "zephlin",    "sing-box", "singbox",  "wireguard",
      "loopback", "pseudo",    "teredo", "isatap",    "vethernet",  "vmware",   "virtualbox", "hyper-v",
      "docker",   "vpnkit",    "veth",   "zerotier",  "tailscale",  "bluetooth", "ppp"};
  std::string lower = util::text::to_lower(name);
  for (auto p : kPatterns)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace zephlin::winsys
