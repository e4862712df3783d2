#include <gtest/gtest.h>

#include "app/daemon_roles.hpp"

namespace zephlin::app {
namespace {

TEST(DaemonRoles, WithoutARoleFlagTheDesktopProgramRuns) {
  EXPECT_FALSE(run_daemon_roles({"zephlin", "--minimized", "--data-dir", "/x"}).has_value());
  EXPECT_FALSE(run_daemon_roles({"zephlin", "--core-daemon=1"}).has_value()) << "whole arguments only";
}

}  // namespace
}  // namespace zephlin::app
