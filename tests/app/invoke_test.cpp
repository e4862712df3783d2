// The development invoker as scripts and end-to-end tests use it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/invoke_support.hpp"

namespace zephlin {
namespace {

using test::invoke;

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

TEST(Invoke, DeepCallsAreAnsweredWithAnErrorAndWriteNothing) {
  test::TempDir dir;
  auto deep = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  const std::string import = R"({"cmd":"import_nodes","args":{"nodes":[{"id":"n1","name":"A","type":"trojan",)"
                             R"("server":"a.example","port":443,"raw":)" + deep(100000) + "}]}}";
  const std::string settings = R"({"cmd":"update_settings","args":{"patch":{"x":)" + deep(40000) + "}}}";
  auto a = invoke(dir, {}, import + "\n" + settings + "\n{\"cmd\":\"get_nodes\"}\n");
  ASSERT_EQ(a.size(), 3u);
  const std::string too_deep = ": recursion limit exceeded (arrays and objects nested deeper than 127 levels)";
  EXPECT_EQ(a[0]["err"], "invalid args `nodes` for command `import_nodes`" + too_deep);
  EXPECT_EQ(a[1]["err"], "invalid args `patch` for command `update_settings`" + too_deep);
  EXPECT_EQ(a[2]["ok"]["count"], 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "nodes.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "settings.json"));
}

}  // namespace
}  // namespace zephlin
