/*
 * Checks how folders and program paths are worked out from environment variables. Most tests pass
 * a made-up environment, so the results do not depend on the machine; the last one asks the system
 * for the running program. Variables that are empty or hold a relative path count as unset for the
 * XDG folders.
 */
#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/fake_env.hpp"

namespace zephlin::platform {
namespace {

namespace fs = std::filesystem;

// One environment and the path it must give. An expected value of nullopt means that no path can
// be given.
struct PathCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::optional<fs::path> expected;
};

TEST(Paths, AppDataDir) {
  const std::vector<PathCase> cases = {
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, fs::path("/x/data/cloud.zephlin.desktop")},
      {"default under HOME", {{"HOME", "/h"}}, fs::path("/h/.local/share/cloud.zephlin.desktop")},
      {"empty XDG_DATA_HOME", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, fs::path("/h/.local/share/cloud.zephlin.desktop")},
      {"relative XDG_DATA_HOME ignored",
       {{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/h"}},
       fs::path("/h/.local/share/cloud.zephlin.desktop")},
  };
  for (const auto& c : cases) {
    auto got = app_data_dir(test::fake_env(c.env));
    // Stops before the result is dereferenced below, which needs a value.
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, *c.expected) << c.name;
  }
}

TEST(Paths, ConfigHomeAndRuntimeDir) {
  const std::vector<PathCase> config_cases = {
      {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, fs::path("/c")},
      {"default under HOME", {{"HOME", "/h"}}, fs::path("/h/.config")},
      {"relative ignored", {{"XDG_CONFIG_HOME", "c"}, {"HOME", "/h"}}, fs::path("/h/.config")},
  };
  for (const auto& c : config_cases) EXPECT_EQ(xdg_config_home(test::fake_env(c.env)), c.expected) << c.name;

  // Unlike the data and config folders, the runtime folder has no default under HOME: without a
  // usable variable the answer is nullopt.
  const std::vector<PathCase> runtime_cases = {
      {"set", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, fs::path("/run/user/1000")},
      {"unset", {}, std::nullopt},
      {"empty", {{"XDG_RUNTIME_DIR", ""}}, std::nullopt},
      {"relative", {{"XDG_RUNTIME_DIR", "run"}}, std::nullopt},
  };
  for (const auto& c : runtime_cases) EXPECT_EQ(runtime_dir(test::fake_env(c.env)), c.expected) << c.name;
}

TEST(Paths, KernelPath) {
  // The default kernel path is built from the folder of the executable, not from the working
  // directory.
  const fs::path exe = "/opt/zephlin/zephlin";
  EXPECT_EQ(kernel_path(test::fake_env({}), exe), fs::path("/opt/zephlin/vendor/sing-box/zephlin-core"));
  // An empty override counts as none.
  EXPECT_EQ(kernel_path(test::fake_env({{"ZEPHLIN_KERNEL", ""}}), exe),
            fs::path("/opt/zephlin/vendor/sing-box/zephlin-core"));
  EXPECT_EQ(kernel_path(test::fake_env({{"ZEPHLIN_KERNEL", "/tmp/k/core"}}), exe), fs::path("/tmp/k/core"));
}

TEST(Paths, OwnExecutableIsThisTestProgram) {
  auto exe = own_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  // This name is the file name of the built test program, so renaming that program means changing
  // it here.
  EXPECT_EQ(exe->filename(), "platform_tests");
  EXPECT_TRUE(fs::is_regular_file(*exe));
}

}  // namespace
}  // namespace zephlin::platform
