// The typed settings: the record's defaults are the store's, and a value of the wrong kind or range
// reads as its setting's default.
#include "core/state/settings_store/settings_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/rec.hpp"

namespace zephlin::settings_store {
namespace {
using util::Json;

// The count is pinned, so a new default has to be added here knowingly. The record's own initial
// values, written out as JSON, must equal default_settings, which keeps the two sources of
// defaults from drifting apart.
TEST(SettingsRecord, HoldsTheFiftySixDefaults) {
  const Json defaults = default_settings({});
  EXPECT_EQ(defaults.size(), 56u);
  EXPECT_EQ(util::to_sorted(util::rec::write(Settings{})), defaults);
  EXPECT_EQ(default_settings({"zh-CN"})["dnsProfile"], "cn");
  EXPECT_EQ(typed(defaults).mixedPort, kDefaultMixedPort);
}

TEST(SettingsRecord, WrongKindOrRangeReadsAsTheDefault) {
  struct Case {
    const char* name;
    Json settings;
    std::uint16_t mixed;
    bool tun;
    bool system_proxy;
    std::string level;
  };
  // A bad value must give the default and not a converted one: 70000 cut to 16 bits would be 4464,
  // and 7899.5 would lose its fraction, but both read as 7890.
  const Case cases[] = {
      {"as given", {{"mixedPort", 7899}, {"tun", true}, {"systemProxy", false}, {"coreLogLevel", "warn"}}, 7899, true, false, "warn"},
      {"port beyond range", {{"mixedPort", 70000}}, 7890, false, true, "info"},
      {"port zero", {{"mixedPort", 0}}, 7890, false, true, "info"},
      {"negative port", {{"mixedPort", -1}}, 7890, false, true, "info"},
      {"port as text", {{"mixedPort", "7899"}}, 7890, false, true, "info"},
      {"fraction", {{"mixedPort", 7899.5}}, 7890, false, true, "info"},
      {"switch as text", {{"tun", "true"}, {"systemProxy", 0}}, 7890, false, true, "info"},
      {"level as number", {{"coreLogLevel", 3}}, 7890, false, true, "info"},
      {"unknown keys only", {{"dnsService", "eth0"}, {"other", 1}}, 7890, false, true, "info"},
      {"not an object", Json::array(), 7890, false, true, "info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings s = typed(c.settings);
    EXPECT_EQ(s.mixedPort, c.mixed);
    EXPECT_EQ(s.tun, c.tun);
    EXPECT_EQ(s.systemProxy, c.system_proxy);
    EXPECT_EQ(s.coreLogLevel, c.level);
    EXPECT_EQ(port(c.settings, Port::mixed), c.mixed) << "the port reading is the typed one";
  }
  EXPECT_EQ(typed(Json{{"dnsCache", -5}}).dnsCache, 0);
  // In a list only the elements of the wrong kind are dropped and the others stay. As plain text
  // only "all" has a meaning; other text leaves the group unset.
  EXPECT_EQ(typed(Json{{"strategyGroup", Json::array({"a", 1})}}).strategyGroup, NodeGroup({"a"}));
  EXPECT_EQ(typed(Json{{"strategyGroup", "all"}}).strategyGroup, NodeGroup::every_node());
  EXPECT_EQ(typed(Json{{"strategyGroup", "some"}}).strategyGroup, std::nullopt);
  EXPECT_EQ(typed(Json{{"excludeProcesses", Json::array({"game", 2})}}).excludeProcesses, std::vector<std::string>{"game"});
  // The mode is read once, through the one parser; the text stays as written.
  const Settings mode = typed(Json{{"strategyMode", "url-test"}});
  // Stops here if the mode is unset, as the lines below read through it.
  ASSERT_TRUE(mode.strategyMode);
  EXPECT_EQ(mode.strategyMode->text, "url-test");
  EXPECT_EQ(mode.strategyMode->mode(), StrategyMode::urltest);
  EXPECT_EQ(mode.strategyMode->read.spelling, ModeSpelling::clash);
  // Another accepted spelling: "select" reads as the selector mode, just as "url-test" reads as
  // urltest.
  EXPECT_EQ(typed(Json{{"strategyMode", "select"}}).strategyMode->mode(), StrategyMode::selector);
  // One setting that does not read leaves the others as they are.
  const Settings mixed = typed(Json{{"selectedNodeId", Json::array({"x"})}, {"tun", true}, {"lastMigration", 3}});
  EXPECT_EQ(mixed.selectedNodeId, std::nullopt);
  EXPECT_TRUE(mixed.tun);
  EXPECT_EQ(mixed.lastMigration, std::nullopt);
}

}  // namespace
}  // namespace zephlin::settings_store
