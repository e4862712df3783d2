/*
 * Checks how run_elevated puts pkexec before a command and turns the outcome into success or a
 * message. The fake runner hands out queued outcomes, so each is pushed before the call that uses
 * it.
 */
#include <gtest/gtest.h>

#include "core/kernel/daemon/elevation.hpp"
#include "support/fake_process_runner.hpp"

namespace zephlin::daemon {
namespace {

TEST(Elevation, RunElevatedGoesThroughPkexecWithTheArgumentsAsTheyAre) {
  test::FakeProcessRunner runner;
  runner.push_output(0);
  ASSERT_TRUE(run_elevated(runner, {"/opt/z/zephlin", "--install-core-daemon", "--data-dir", "/home/a/it's"}).ok());
  // The apostrophe arrives unescaped: the arguments travel as a list and no shell splits them.
  EXPECT_EQ(runner.run_calls()[0].argv,
            (std::vector<std::string>{"pkexec", "/opt/z/zephlin", "--install-core-daemon", "--data-dir", "/home/a/it's"}));
  runner.push_error("No such file or directory (os error 2)");
  EXPECT_EQ(run_elevated(runner, {"/x"}).error(), "请求管理员权限失败: No such file or directory (os error 2)");
}

TEST(Elevation, EachFailureSaysWhatFailed) {
  const std::vector<std::pair<int, std::string>> cases = {
      {126, "已取消管理员授权"},
      {127, "未获得管理员授权"},
      {3, "以管理员权限运行 zephlin --install-core-daemon 失败 (退出码 3)"}};
  for (const auto& [code, text] : cases) {
    test::FakeProcessRunner runner;
    // 126 and 127 are pkexec's own codes; 3 stands for the started program failing.
    runner.push_output(code);
    EXPECT_EQ(run_elevated(runner, {"/opt/z/zephlin", "--install-core-daemon", "--data-dir", "/d"}).error(), text)
        << code;
  }
}

}  // namespace
}  // namespace zephlin::daemon
