// A factory reset takes every credential entry the program made (node secrets, subscription tokens,
// the settings' secrets, the Clash API's, the device and account entries, the front end's own),
// unpairs the device and empties the DNS log; on the file backend and on the test keyring, and also
// when a kill stops it after its files stood.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "app/headless.hpp"
#include "core/cloud/devices/sync_state.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/secret_store/clash_secret.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/profile_store/profile_store.hpp"
#include "platform/linux/secret_backends.hpp"
#include "support/keyring_items.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"
#include "util/json.hpp"

namespace zephlin::test {
namespace {

using util::Json;

class ResetCredentials : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      if (!private_keyring()) GTEST_SKIP() << kNoPrivateKeyring;
      backend = std::make_shared<platform::LibsecretBackend>(private_service_name(), dir.path() / "keyring.lock");
    } else {
      backend = std::make_shared<platform::FileSecretBackend>(dir.path() / "data", &log);
    }
    start();
  }
  void start() {
    h.reset();
    AppServices s = test_services(dir.path() / "data", &log);
    s.secrets = backend;
    h = std::make_unique<app::Headless>(std::move(s));
  }
  AppState& st() { return h->state(); }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json r = Json::parse(util::dump_compact(h->call(cmd, args)));
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r["ok"];
  }
  std::vector<std::string> accounts() {
    auto all = backend->load_all();
    EXPECT_TRUE(all.ok()) << all.error();
    std::vector<std::string> out;
    if (all.ok())
      for (const auto& [a, v] : *all) out.push_back(a);
    return out;
  }

  // Everything that leaves an entry: a node, a source with a token, secret settings, the Clash API's
  // secret, a paired device with its account, and an entry the front end named itself.
  void fill() {
    ok("import_nodes", {{"nodes", Json::array({Json{{"id", "n1"}, {"name", "A"}, {"type", "trojan"},
                                                   {"server", "a.example"}, {"port", 443}, {"password", "pw"}}})}});
    SubSource source;
    source.id = "sub_1";
    source.name = "S";
    source.url = "https://sub.example/s?token=tk";
    source.sourceType = "subscription";
    st().sub_source_store->upsert_source(source);
    ok("update_settings", {{"patch", {{"lanShare", false}, {"lanSharePassword", "lan-pw"},
                                      {"webdavPassword", "dav-pw"}, {"deviceSecret", "dev-secret"}}}});
    ASSERT_TRUE(secret_store::clash_api_secret(*backend, st().ids()).ok());
    cloud::ClaimResult claim;
    claim.device_id = "device-1";
    claim.device_token = "device-token";
    devices::apply_claim_result(*st().device_store, claim, "desk");
    ASSERT_TRUE(secret_store::set_entry(*backend, devices::kRefreshTokenEntry, "refresh").ok());
    ok("set_secret", {{"key", "ui:remember"}, {"value", "x"}});
    // A saved routing profile whose rule set's address carries a token, kept as an entry of its own.
    ProfileSnapshot profile;
    profile.ruleSets.emplace_back(Json{{"id", "rs_1"}, {"name", "R"}, {"type", "REMOTE"},
                                       {"url", "https://rules.example/r.srs?token=rt"}});
    ASSERT_TRUE(st().profile_store->save_profile("custom", profile).ok());
    st().dns_log.lock()->push_back(traffic::DnsLogEntry{"2026-01-01T00:00:00+08:00", "query", "a.example", "route"});
  }

  TempDir dir;
  RecordingLogger log;
  std::shared_ptr<platform::SecretBackend> backend;
  std::unique_ptr<app::Headless> h;
};

TEST_P(ResetCredentials, NoCredentialEntryAndNoPairingRemain) {
  fill();
  ASSERT_GE(accounts().size(), 8u);
  EXPECT_TRUE(devices::current_sync_state(*st().device_store).paired);

  Json reset = ok("factory_reset");
  EXPECT_EQ(reset["ok"], true) << reset.dump();
  EXPECT_EQ(accounts(), std::vector<std::string>{});
  EXPECT_FALSE(devices::current_sync_state(*st().device_store).paired);
  EXPECT_TRUE(st().dns_log.lock()->empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / secret_store::kForgetFile));
  EXPECT_FALSE(st().profile_store->load_profile("custom")) << "no profile names entries that are gone";

  start();
  EXPECT_EQ(accounts(), std::vector<std::string>{}) << "nothing comes back at the next start";
  EXPECT_FALSE(st().profile_store->load_profile("custom"));
  EXPECT_FALSE(devices::current_sync_state(*st().device_store).paired);
}

// A kill after the reset's files stood and before its entries went: the list of them is on disk, and
// the next start takes them before any store reads.
TEST_P(ResetCredentials, TheNextStartFinishesWhatAKillCutOff) {
  fill();
  h.reset();
  ASSERT_TRUE(secret_store::plan_forgetting(dir / "data", *backend, {"settings:deviceSecret"}).ok());
  start();
  EXPECT_EQ(accounts(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / secret_store::kForgetFile));
}

INSTANTIATE_TEST_SUITE_P(Backends, ResetCredentials, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TestKeyring" : "File"; });

}  // namespace
}  // namespace zephlin::test
