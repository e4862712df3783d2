// The typed settings: the record's defaults are the store's, and a value of the wrong kind or range
// reads as its setting's default.
#include "core/state/settings_store/settings_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/rec.hpp"

namespace zephlin::settings_store {
namespace {
using util::Json;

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
  EXPECT_EQ(typed(Json{{"strategyGroup", Json::array({"a"})}}).strategyGroup.get(), Json::array({"a"}));
}

}  // namespace
}  // namespace zephlin::settings_store
