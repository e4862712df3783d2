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

}  // namespace
}  // namespace zephlin
