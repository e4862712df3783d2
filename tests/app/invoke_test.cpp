// The development invoker as scripts and end-to-end tests use it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "platform/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace zephlin {
namespace {

std::vector<nlohmann::json> invoke(const test::TempDir& dir, std::vector<std::string> calls,
                                   std::optional<std::string> stdin_text = std::nullopt) {
  platform::PosixProcessRunner runner;
  std::vector<std::string> argv = {std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", "--data-dir",
                                   (dir / "data").string(), "--secret-store", "file"};
  argv.insert(argv.end(), calls.begin(), calls.end());
  platform::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  opts.stdin_text = stdin_text;
  opts.extra_env = {{"XDG_CONFIG_HOME", (dir / "config").string()}, {"LANGUAGE", "zh_CN"}};
  auto out = runner.run(argv, opts);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  std::vector<nlohmann::json> answers;
  if (!out.ok()) return answers;
  EXPECT_EQ(out->exit_code, 0) << out->stderr;
  std::istringstream lines(out->stdout);
  for (std::string line; std::getline(lines, line);) answers.push_back(nlohmann::json::parse(line));
  return answers;
}

TEST(Invoke, AnswersEachCallOnItsOwnLine) {
  test::TempDir dir;
  auto a = invoke(dir, {R"({"cmd":"get_settings","args":{}})", R"({"cmd":"no_such_command"})",
                        R"({"cmd":"select_node","args":{}})", "not json"});
  ASSERT_EQ(a.size(), 4u);
  ASSERT_TRUE(a[0].contains("ok"));
  EXPECT_EQ(a[0]["ok"].size(), 56u);
  EXPECT_EQ(a[0]["ok"]["dnsProfile"], "cn");
  EXPECT_EQ(a[1]["err"], "Command no_such_command not found");
  EXPECT_EQ(a[2]["err"], "invalid args `nodeId` for command `select_node`: command select_node missing required key nodeId");
  EXPECT_TRUE(a[3]["err"].is_string());
}

TEST(Invoke, ReadsCallsFromStandardInputAndKeepsState) {
  test::TempDir dir;
  auto a = invoke(dir, {},
                  "{\"cmd\":\"update_settings\",\"args\":{\"patch\":{\"theme\":\"dark\"}}}\n\n"
                  "{\"cmd\":\"get_settings\"}\n");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["ok"]["ok"], true);
  EXPECT_EQ(a[1]["ok"]["theme"], "dark");
  auto again = invoke(dir, {R"({"cmd":"get_settings"})"});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["ok"]["theme"], "dark") << "saved in the data folder";
}

}  // namespace
}  // namespace zephlin
