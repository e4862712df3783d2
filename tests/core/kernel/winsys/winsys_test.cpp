/*
 * Checks two helpers: one tells a virtual network adapter from a physical one by its name alone,
 * the other runs a command through pkexec and turns its outcome into a result.
 */
#include <gtest/gtest.h>

#include "core/kernel/winsys/winsys.hpp"
#include "support/fake_process_runner.hpp"

namespace zephlin::winsys {
namespace {

TEST(Winsys, VirtualAdaptersByName) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Wintun Userspace Tunnel", true}, {"Ethernet 2", false},   {"Wi-Fi", false},
      {"Fortune Net", true},             {"VMware Network Adapter VMnet8", true}, {"", false},
      {"docker0", true},                 {"eth0", false},         {"tailscale0", true},
      {"ZEPHLIN-TUN", true},             {"wlp3s0", false},       {"ppp0", true}};
  for (const auto& [name, v] : cases) EXPECT_EQ(is_virtual_adapter(name), v) << name;
}

TEST(Winsys, RunElevatedGoesThroughPkexecWithTheArgumentsAsTheyAre) {
  test::FakeProcessRunner runner;
  // The outcome of a run is queued before the call: exit status 0 here, 126 and then a failed
  // start below.
  runner.push_output(0);
  ASSERT_TRUE(run_elevated(runner, {"/opt/z/zephlin", "--install-core-daemon", "--data-dir", "/home/a/it's"}).ok());
  EXPECT_EQ(runner.run_calls()[0].argv,
            (std::vector<std::string>{"pkexec", "/opt/z/zephlin", "--install-core-daemon", "--data-dir", "/home/a/it's"}));
  // A nonzero exit and a failed start give different messages; only the second carries the
  // system's own text.
  runner.push_output(126);
  EXPECT_EQ(run_elevated(runner, {"/x"}).error(), "已取消管理员授权或脚本执行失败");
  runner.push_error("No such file or directory (os error 2)");
  EXPECT_EQ(run_elevated(runner, {"/x"}).error(), "请求管理员权限失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zephlin::winsys
