#include "core/state/settings_store/settings_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>

#include "support/fake_secret_backend.hpp"
#include "util/store_file.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace zephlin {
namespace {
using util::Json;

class SettingsStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<SettingsStore> open(std::vector<std::string> langs = {}) {
    return std::make_unique<SettingsStore>(dir.path(), secrets, [langs] { return langs; }, log);
  }
  test::TempDir dir;
  std::shared_ptr<test::FakeSecretBackend> secrets = std::make_shared<test::FakeSecretBackend>();
  test::RecordingLogger log;
};

TEST_F(SettingsStoreTest, FreshDefaultsAndFirstSave) {
  auto s = open();
  Json d = s->get();
  EXPECT_EQ(d.size(), 56u);
  EXPECT_EQ(d["mixedPort"], 7890);
  EXPECT_TRUE(d["selectedNodeId"].is_null());
  EXPECT_EQ(d["servicePolicies"], Json::array());
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  ASSERT_TRUE(s->update_json(Json::object()).ok());
  std::string text = test::read_file(dir / "settings.json");
  EXPECT_EQ(text.substr(0, 30), "{\n  \"activeProfileId\": null,\n ");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(Json::parse(text).size(), 56u);
}

TEST_F(SettingsStoreTest, DnsProfileFollowsLanguage) {
  struct Case {
    std::vector<std::string> langs;
    const char* profile;
  };
  const Case cases[] = {{{"zh-TW"}, "cn"}, {{"zh-CN", "en"}, "cn"}, {{"ZH"}, "cn"}, {{"z"}, "overseas"},
                        {{"en-US", "zh-CN"}, "overseas"}, {{}, "overseas"}};
  for (const auto& c : cases) EXPECT_EQ(settings_store::default_settings(c.langs)["dnsProfile"], c.profile);
}

TEST_F(SettingsStoreTest, LoadKeepsWhatTheFileSaysAndRefusesAKnownSettingOfTheWrongKind) {
  struct Case {
    const char* file;
    const char* check_key;
    Json expected;
    bool refused;  // the default stands in, with a warning and a copy of the file kept aside
  };
  const Case cases[] = {
      {"{}", "mixedPort", 7890, false},
      {R"({"mixedPort": null})", "mixedPort", 7890, true},
      {R"({"mixedPort": "abc", "webdavUrl": "https://x"})", "mixedPort", 7890, true},
      {R"({"autoConnect": 1})", "autoConnect", false, true},
      // Out of range counts like the wrong kind: every reader and the answers see the default.
      {R"({"mixedPort": 70000, "theme": "dark"})", "mixedPort", 7890, true},
      {R"({"clashPort": 0})", "clashPort", 9090, true},
      {R"({"lanSharePort": 65536})", "lanSharePort", 7891, true},
      {R"({"dnsCache": -3})", "dnsCache", 0, true},
      {R"({"mixedPort": 65535})", "mixedPort", 65535, false},
      {R"({"webdavUrl": "https://x"})", "webdavUrl", "https://x", false},
      {R"({"selectedNodeId": "n1", "someFutureKey": {"any": 1}})", "someFutureKey", Json{{"any", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    test::TempDir d;
    test::write_file(d / "settings.json", c.file);
    test::RecordingLogger l;
    SettingsStore s(d.path(), secrets, [] { return std::vector<std::string>{}; }, l);
    EXPECT_EQ(s.get()[c.check_key], c.expected);
    EXPECT_EQ(test::read_file(d / "settings.json"), c.file) << "load never writes";
    std::size_t copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(d.path()))
      if (e.path().filename().string().starts_with("settings.json.corrupt-")) {
        ++copies;
        EXPECT_EQ(test::read_file(e.path()), c.file);
      }
    EXPECT_EQ(copies, c.refused ? 1u : 0u);
    EXPECT_EQ(l.lines.size(), c.refused ? 1u : 0u);
    if (c.refused && !l.lines.empty()) { EXPECT_NE(l.lines[0].message.find(c.check_key), std::string::npos); }
  }
}

TEST_F(SettingsStoreTest, PatchSemantics) {
  auto s = open();
  auto r = s->update_json(Json::parse(R"({"strategyGroup": ["a"], "x": null})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["strategyGroup"], Json::parse(R"(["a"])"));
  EXPECT_TRUE(r->contains("x"));
  EXPECT_TRUE((*r)["x"].is_null());
  auto before = s->get();
  for (const char* p : {"[1]", "null", "5"}) {
    auto same = s->update_json(Json::parse(p));
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, before);
  }
}

TEST_F(SettingsStoreTest, DeviceSecretLivesInTheCredentialStore) {
  auto s = open();
  ASSERT_TRUE(s->update_json(Json::parse(R"({"deviceSecret": "s3cr3t"})")).ok());
  EXPECT_EQ(s->get()["deviceSecret"], "s3cr3t");
  EXPECT_EQ(Json::parse(test::read_file(dir / "settings.json"))["deviceSecret"], "secret:settings:deviceSecret");
  EXPECT_EQ(secrets->entries["settings:deviceSecret"], "s3cr3t");
  EXPECT_EQ(open()->get()["deviceSecret"], "s3cr3t") << "resolved again after a restart";

  // Resolving fails at load: the reference stays and is written back unchanged, but it is never
  // handed out as the secret.
  secrets->fail_get = "Platform secure storage failure: locked";
  auto locked = open();
  EXPECT_EQ(locked->get()["deviceSecret"], "");
  ASSERT_TRUE(locked->update_json(Json::parse(R"({"theme": "dark"})")).ok());
  EXPECT_EQ(Json::parse(test::read_file(dir / "settings.json"))["deviceSecret"], "secret:settings:deviceSecret");
  secrets->fail_get.reset();
  EXPECT_EQ(open()->get()["deviceSecret"], "s3cr3t");

  // The credential store refuses writes: never in the clear; the update fails and the file stays.
  const std::string before = test::read_file(dir / "settings.json");
  secrets->fail_set = "Platform secure storage failure: no";
  auto refused = s->update_json(Json::parse(R"({"deviceSecret": "plain2"})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Platform secure storage failure: no"), std::string::npos) << refused.error();
  EXPECT_EQ(test::read_file(dir / "settings.json"), before);
  secrets->fail_set.reset();
  ASSERT_TRUE(s->update_json(Json::parse(R"({"deviceSecret": ""})")).ok());
  EXPECT_EQ(Json::parse(test::read_file(dir / "settings.json"))["deviceSecret"], "");
}

TEST_F(SettingsStoreTest, ResetKeepsOnlyTheMigrationStamp) {
  auto s = open();
  ASSERT_TRUE(s->update_json(Json::parse(R"({"_migratedFrom": "node", "_migratedAt": "t", "webdavUrl": "u", "theme": "dark"})")).ok());
  auto r = s->reset_to_defaults();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 58u);
  EXPECT_EQ((*r)["_migratedFrom"], "node");
  EXPECT_FALSE(r->contains("webdavUrl"));
  EXPECT_EQ((*r)["theme"], "system");
}

TEST_F(SettingsStoreTest, SaveErrorIsTheBareSystemText) {
  auto s = open();
  std::filesystem::remove_all(dir.path());
  ASSERT_TRUE(s->update_json(Json::object()).ok()) << "a removed folder is created again";
  util::store_file::set_step_hook_for_testing(
      [](const std::filesystem::path&, util::store_file::Step step) {
        return step == util::store_file::Step::create_temporary ? EISDIR : 0;
      });
  auto r = s->update_json(Json::parse(R"({"theme": "dark"})"));
  util::store_file::set_step_hook_for_testing({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_EQ(s->get()["theme"], "dark") << "the merge stays in memory";
}

TEST_F(SettingsStoreTest, BothSecretKeysLiveInTheCredentialStore) {
  auto s = open();
  ASSERT_TRUE(s->update_json(Json::parse(R"({"deviceSecret": "dev-s3cr3t", "lanSharePassword": "lan-s3cr3t"})")).ok());
  const std::string text = test::read_file(dir / "settings.json");
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(Json::parse(text)["lanSharePassword"], "secret:settings:lanSharePassword");
  EXPECT_EQ(secrets->entries["settings:lanSharePassword"], "lan-s3cr3t");
  EXPECT_EQ(open()->get()["lanSharePassword"], "lan-s3cr3t");
}

TEST(SettingsPorts, EveryReaderGetsTheValueInThePortRangeOrTheKeysDefault) {
  using settings_store::Port;
  struct Case {
    Json value;
    std::uint16_t mixed, clash, lan;
  };
  const Case cases[] = {{7000, 7000, 7000, 7000},   {65535, 65535, 65535, 65535}, {65536, 7890, 9090, 7891},
                        {70000, 7890, 9090, 7891},  {0, 7890, 9090, 7891},         {-1, 7890, 9090, 7891},
                        {"7000", 7890, 9090, 7891}, {7000.5, 7890, 9090, 7891},    {nullptr, 7890, 9090, 7891}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const Json s{{"mixedPort", c.value}, {"clashPort", c.value}, {"lanSharePort", c.value}};
    EXPECT_EQ(settings_store::port(s, Port::mixed), c.mixed);
    EXPECT_EQ(settings_store::port(s, Port::clash), c.clash);
    EXPECT_EQ(settings_store::port(s, Port::lan_share), c.lan);
  }
  EXPECT_EQ(settings_store::port(Json::object(), Port::mixed), 7890);
  EXPECT_EQ(settings_store::port(Json(), Port::clash), 9090);
}

TEST_F(SettingsStoreTest, AValueOfTheWrongKindIsRefused) {
  auto s = open();
  struct Case {
    const char* patch;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"coreSnapshot": "yes"})", false},  // would turn snapshots off
      {R"({"coreSnapshot": false})", true},
      {R"({"mixedPort": "7890"})", false},
      {R"({"mixedPort": 7.5})", false},
      {R"({"mixedPort": 7891})", true},
      {R"({"language": 1})", false},
      {R"({"sniffSkipDomains": "a.com"})", false},
      {R"({"sniffSkipDomains": ["a.com"]})", true},
      {R"({"selectedNodeId": "n1"})", true},
      {R"({"selectedNodeId": null})", true},
      {R"({"selectedNodeId": 3})", false},
      {R"({"strategyGroup": ["a"]})", true},
      {R"({"lanSharePassword": null})", false},
      {R"({"webdavUrl": 5})", true},  // no default: any kind
      {R"({"theme": "dark", "notify": "on"})", false},  // one bad value refuses the whole patch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    const Json before = s->get();
    auto r = s->update_json(Json::parse(c.patch));
    EXPECT_EQ(r.ok(), c.accepted) << (r.ok() ? "" : r.error());
    if (!c.accepted) {
      EXPECT_EQ(s->get(), before) << "nothing changed";
      EXPECT_NE(r.error().find("设置项 "), std::string::npos) << r.error();
    }
  }
  EXPECT_EQ(s->get()["coreSnapshot"], false);
}

}  // namespace
}  // namespace zephlin
