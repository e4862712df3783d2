// The configuration of the moment takes the settings as the typed record reads them at load: a
// hand-edited value out of its range or of the wrong kind is its default in the kernel's inbounds,
// API and DNS alike, and an unreadable secret is never written as its reference.
#include "control/configuration/configuration.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_fixture.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin {
namespace {
using nlohmann::json;

json with_tag(const json& list, const std::string& tag) {
  for (const auto& e : list)
    if (e.value("tag", "") == tag) return e;
  return nullptr;
}

struct Generated {
  json config;
  json shown;  // get_settings' object
  bool kept_aside = false;
};

Generated generate_from(const std::string& settings_file) {
  test::TempDir dir;
  test::write_file(dir / "settings.json", settings_file);
  test::RecordingLogger log;
  AppState st(test::test_services(dir.path(), &log));
  st.node_store->merge_nodes({test::make_node("a", "A")}).value();
  auto made = configuration::generate_current_config(st);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
  Generated g{made.ok() ? *made : json(), st.settings_store->get()};
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    g.kept_aside |= e.path().filename().string().starts_with("settings.json.corrupt-");
  return g;
}

TEST(CurrentConfiguration, TakesEachSettingAsTheTypedRecordReadsIt) {
  const Generated g = generate_from(R"({"mixedPort": 70000, "clashPort": 9191, "lanShare": true, "lanSharePort": 0,
                                        "lanShareAuth": true, "lanSharePassword": "pw",
                                        "dnsFakeIp": "yes", "dnsProfile": "overseas", "coreLogLevel": "warn",
                                        "someFutureKey": 1})");
  EXPECT_TRUE(g.kept_aside);
  EXPECT_EQ(g.shown["mixedPort"], 7890) << "the answers show what the kernel gets";
  EXPECT_EQ(g.shown["lanSharePort"], 7891);
  EXPECT_EQ(g.shown["someFutureKey"], 1);
  EXPECT_EQ(with_tag(g.config["inbounds"], "mixed-in")["listen_port"], 7890);
  EXPECT_EQ(with_tag(g.config["inbounds"], "mixed-in-lan")["listen_port"], 7891);
  EXPECT_EQ(g.config["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9191");
  EXPECT_EQ(g.config["log"]["level"], "warn");
  EXPECT_FALSE(with_tag(g.config["dns"]["servers"], "fakeip").is_null()) << "fake IP is on by default";
  EXPECT_FALSE(with_tag(g.config["dns"]["servers"], "cf-doh").is_null()) << "the overseas profile as stored";
}

TEST(CurrentConfiguration, ALanLoginWhosePasswordCannotBeReadOpensNoLanEntrance) {
  // The credential entry is gone: the reference must not become the password.
  const Generated g = generate_from(R"({"lanShare": true, "lanShareAuth": true,
                                        "lanSharePassword": "secret:settings:lanSharePassword"})");
  EXPECT_FALSE(g.kept_aside);
  EXPECT_EQ(g.shown["lanSharePassword"], "");
  EXPECT_TRUE(with_tag(g.config["inbounds"], "mixed-in-lan").is_null()) << g.config["inbounds"].dump();
  EXPECT_EQ(g.config.dump().find("secret:settings"), std::string::npos);
}

}  // namespace
}  // namespace zephlin
