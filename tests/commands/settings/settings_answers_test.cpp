// The answers of the settings, cloud and automation commands: each declared in the command listing,
// and the settings object answered whole, keys the record does not know included.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/headless.hpp"
#include "commands/automation/automation_commands.hpp"
#include "commands/cloud/cloud_commands.hpp"
#include "commands/settings/settings_commands.hpp"
#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin {
namespace {
using nlohmann::json;

// Needs no running app: the three register functions fill a bare table, and types() describes what
// was registered.
TEST(DeclaredAnswers, EverySettingsCloudAndAutomationCommandDeclaresItsAnswer) {
  commands::CommandTable table;
  commands::settings::register_settings_commands(table);
  commands::cloud::register_cloud_commands(table);
  commands::automation::register_automation_commands(table);
  const auto types = table.types();
  // Without this check an empty listing would let the loop below pass without testing anything.
  ASSERT_FALSE(types["commands"].empty());
  for (const auto& c : types["commands"]) EXPECT_FALSE(c["answer"].is_null()) << c["name"];

  std::map<std::string, std::string> answer;
  for (const auto& c : types["commands"]) answer[c["name"].get<std::string>()] = c["answer"].get<std::string>();
  EXPECT_EQ(answer["get_settings"], "AppSettings & OtherSettings");
  EXPECT_EQ(answer["rename_device"], "SyncState");
  // The keys declared beside the record's are ones the settings update takes.
  const std::string other = types["records"]["OtherSettings"].get<std::string>();
  // Ties the declared type text to the validator: a key listed as optional must also be accepted
  // as a user value. The "?:" after the key makes the match a declaration and not just a mention.
  // A false result from user_value_problem means no objection; firstRunSeen is tried with a
  // boolean, the others with a string.
  for (const char* key : {"deviceSecret", "firstRunSeen", "updateSkipped", "strategyImportChoice", "templateDeleteChoice"}) {
    EXPECT_NE(other.find(std::string(key) + "?:"), std::string::npos) << key;
    EXPECT_FALSE(settings_store::user_value_problem(json::object(), key, key == std::string("firstRunSeen") ? json(true) : json("x")))
        << key;
  }
}

// The app is the last member, so it is destroyed before the logger and the directory it uses.
class SettingsAnswersTest : public ::testing::Test {
 protected:
  SettingsAnswersTest() { h = std::make_unique<app::Headless>(test::test_services(dir.path(), &log)); }
  test::TempDir dir;
  test::RecordingLogger log;
  std::unique_ptr<app::Headless> h;
};

TEST_F(SettingsAnswersTest, TheSettingsObjectIsAnsweredWhole) {
  // Written through the store, so that the first half tests only how get_settings answers. The key
  // fromANewerVersion stands for one the settings record does not know.
  ASSERT_TRUE(h->state().settings_store->update_json(json{{"fromANewerVersion", {{"a", 1}}}, {"firstRunSeen", true}}).ok());
  const json got = json::parse(util::dump_compact(h->call("get_settings", json::object())));
  EXPECT_EQ(got["ok"], json(h->state().settings_store->get())) << "the answer is the stored object";
  EXPECT_EQ(got["ok"]["fromANewerVersion"], (json{{"a", 1}}));
  EXPECT_EQ(got["ok"]["firstRunSeen"], true);

  // The patch names only theme. The reply must hold the merged object, with the unknown key still
  // there, because a save that went through the known fields alone would lose it.
  const json saved = json::parse(util::dump_compact(h->call("update_settings", json{{"patch", {{"theme", "dark"}}}})));
  EXPECT_EQ(saved["ok"]["ok"], true);
  EXPECT_EQ(saved["ok"]["settings"]["theme"], "dark");
  EXPECT_EQ(saved["ok"]["settings"]["fromANewerVersion"], (json{{"a", 1}}));
}

}  // namespace
}  // namespace zephlin
