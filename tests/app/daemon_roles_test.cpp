#include <gtest/gtest.h>

#include "app/daemon_roles.hpp"

namespace zephlin::app {
namespace {

TEST(DaemonRoles, TheDataFolderFollowsTheFirstDataDirThatHasOne) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(data_dir_from_args(Args{"zephlin", "--core-daemon", "--data-dir", "rel/d"}), "rel/d");
  EXPECT_EQ(data_dir_from_args(Args{"zephlin", "--data-dir", "/a", "--data-dir", "/b"}), "/a");
  EXPECT_EQ(data_dir_from_args(Args{"zephlin", "--data-dir=/a", "--data-dir", "/b"}), "/b") << "no '=' form";
  // A last "--data-dir" has no value: the default folder of this user.
  auto d = data_dir_from_args(Args{"zephlin", "--core-daemon", "--data-dir"});
  EXPECT_NE(d, "--data-dir");
  EXPECT_EQ(d.filename(), "cloud.zephlin.desktop");
}

TEST(DaemonRoles, WithoutARoleFlagTheDesktopProgramRuns) {
  EXPECT_FALSE(run_daemon_roles({"zephlin", "--minimized", "--data-dir", "/x"}).has_value());
  EXPECT_FALSE(run_daemon_roles({"zephlin", "--core-daemon=1"}).has_value()) << "whole arguments only";
}

}  // namespace
}  // namespace zephlin::app
