/*
 * Checks the settings store from its JSON face to its typed one, on a real folder with a fake
 * secret backend. A store starts from the defaults, lays the file's values over them, and saves
 * the merged whole on an update; memory keeps a change only if the save succeeded. Secrets leave
 * for the backend on the way to the file, which holds references in their place. Opening a second
 * store on the same folder stands for a restart, and the last tests tie the typed record to the
 * keys in the file.
 */
#include "core/state/settings_store/settings_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <functional>
#include <set>

#include "core/state/settings_store/settings_record.hpp"

#include "support/fake_secret_backend.hpp"
#include "util/store_file.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace zephlin {
namespace {
using util::Json;

// Folder, backend and log belong to the fixture and outlive a single store, so calling open twice
// in one test gives a second store that shares only what was saved.
class SettingsStoreTest : public ::testing::Test {
 protected:
  // The languages are copied into the function handed to the store, so they are still there when
  // it is called after open has returned.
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
  // Opening a store on an empty folder creates no file; only an update writes one.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  // An empty patch changes no value but still saves, and it saves the full set of defaults.
  ASSERT_TRUE(s->update_json(Json::object()).ok());
  std::string text = test::read_file(dir / "settings.json");
  // Pins the layout of the file: keys in sorted order and an indent of two spaces. The check after
  // it shows that no line break follows the closing brace.
  EXPECT_EQ(text.substr(0, 30), "{\n  \"activeProfileId\": null,\n ");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(Json::parse(text).size(), 56u);
}

TEST_F(SettingsStoreTest, DnsProfileFollowsLanguage) {
  struct Case {
    std::vector<std::string> langs;
    const char* profile;
  };
  // Only the first language counts, so {"en-US", "zh-CN"} gives "overseas". Case is ignored, a
  // lone "z" is not enough, and an empty list falls back to "overseas".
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
  // null counts as the wrong kind for a setting whose default is a number. 65535 is the highest
  // port taken and 65536 is already refused. Keys the defaults do not know, such as someFutureKey,
  // are kept as the file has them.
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
    // Each row gets its own folder and logger, because copies and warnings are counted below.
    test::TempDir d;
    test::write_file(d / "settings.json", c.file);
    test::RecordingLogger l;
    SettingsStore s(d.path(), secrets, [] { return std::vector<std::string>{}; }, l);
    EXPECT_EQ(s.get()[c.check_key], c.expected);
    EXPECT_EQ(test::read_file(d / "settings.json"), c.file) << "load never writes";
    std::size_t copies = 0;
    // The copy's name starts with the file's name and a marker, so it is found by that prefix, and
    // its content must be the file as it was.
    for (const auto& e : std::filesystem::directory_iterator(d.path()))
      if (e.path().filename().string().starts_with("settings.json.corrupt-")) {
        ++copies;
        EXPECT_EQ(test::read_file(e.path()), c.file);
      }
    EXPECT_EQ(copies, c.refused ? 1u : 0u);
    // One warning for a refused file and silence for a sound one, even if that holds unknown keys.
    EXPECT_EQ(l.lines.size(), c.refused ? 1u : 0u);
    // The check of the count above does not stop the test, so the log is tested for being empty
    // before its first line is read. The warning has to name the setting.
    if (c.refused && !l.lines.empty()) { EXPECT_NE(l.lines[0].message.find(c.check_key), std::string::npos); }
  }
}

// null in a patch is stored as a value and does not remove the key, unlike in a JSON merge patch.
// A patch that is no object succeeds and changes nothing.
TEST_F(SettingsStoreTest, PatchSemantics) {
  auto s = open();
  auto r = s->update_json(Json::parse(R"({"strategyGroup": ["a"], "x": null})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["strategyGroup"], Json::parse(R"(["a"])"));
  EXPECT_TRUE(r->contains("x"));
  EXPECT_TRUE((*r)["x"].is_null());
  // Read after the first patch, so the comparison covers the changed values too.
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
  // The file holds the prefix "secret:" and the account name, while get gives the value itself.
  EXPECT_EQ(Json::parse(test::read_file(dir / "settings.json"))["deviceSecret"], "secret:settings:deviceSecret");
  EXPECT_EQ(secrets->entries["settings:deviceSecret"], "s3cr3t");
  EXPECT_EQ(open()->get()["deviceSecret"], "s3cr3t") << "resolved again after a restart";

  // Resolving fails at load: the reference stays and is written back unchanged, but it is never
  // handed out as the secret.
  secrets->fail_get = "Platform secure storage failure: locked";
  auto locked = open();
  // A secret that cannot be read shows as empty text; handing out the reference would let a caller
  // use "secret:settings:deviceSecret" as if it were the password.
  EXPECT_EQ(locked->get()["deviceSecret"], "");
  // Saving an unrelated setting while the backend is locked must not write the empty text over the
  // reference, or the stored secret could no longer be reached from the file.
  ASSERT_TRUE(locked->update_json(Json::parse(R"({"theme": "dark"})")).ok());
  EXPECT_EQ(Json::parse(test::read_file(dir / "settings.json"))["deviceSecret"], "secret:settings:deviceSecret");
  // Reading works again, and the next store finds the value through the reference that survived
  // the save.
  secrets->fail_get.reset();
  EXPECT_EQ(open()->get()["deviceSecret"], "s3cr3t");

  // The credential store refuses writes: never in the clear; the update fails and the file stays.
  const std::string before = test::read_file(dir / "settings.json");
  secrets->fail_set = "Platform secure storage failure: no";
  // Unlike store_ref, which gives the plain text back when the backend refuses, the settings store
  // turns the refusal into an error that carries the backend's text.
  auto refused = s->update_json(Json::parse(R"({"deviceSecret": "plain2"})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Platform secure storage failure: no"), std::string::npos) << refused.error();
  EXPECT_EQ(test::read_file(dir / "settings.json"), before);
  secrets->fail_set.reset();
  // Empty text means no secret and is written as it is, without a reference.
  ASSERT_TRUE(s->update_json(Json::parse(R"({"deviceSecret": ""})")).ok());
  EXPECT_EQ(Json::parse(test::read_file(dir / "settings.json"))["deviceSecret"], "");
}

TEST_F(SettingsStoreTest, ResetKeepsOnlyTheMigrationStamp) {
  auto s = open();
  ASSERT_TRUE(s->update_json(Json::parse(R"({"_migratedFrom": "node", "_migratedAt": "t", "webdavUrl": "u", "theme": "dark"})")).ok());
  auto r = s->reset_to_defaults();
  ASSERT_TRUE(r.ok());
  // The 56 defaults and the two migration keys. webdavUrl has no default, so it disappears, while
  // theme goes back to "system".
  EXPECT_EQ(r->size(), 58u);
  EXPECT_EQ((*r)["_migratedFrom"], "node");
  EXPECT_FALSE(r->contains("webdavUrl"));
  EXPECT_EQ((*r)["theme"], "system");
}

TEST_F(SettingsStoreTest, SaveErrorIsTheBareSystemText) {
  auto s = open();
  // Takes the folder away under an open store; the next save has to create it again along with the
  // file.
  std::filesystem::remove_all(dir.path());
  ASSERT_TRUE(s->update_json(Json::object()).ok()) << "a removed folder is created again";
  // The hook gives an error number to make a step fail, or 0 to let it go on. Here only the
  // creation of the temporary file fails, so the save ends before the settings file is replaced.
  util::store_file::set_step_hook_for_testing(
      [](const std::filesystem::path&, util::store_file::Step step) {
        return step == util::store_file::Step::create_temporary ? EISDIR : 0;
      });
  auto r = s->update_json(Json::parse(R"({"theme": "dark"})"));
  // Taken out before the checks, since a failing ASSERT leaves the test at once and the hook would
  // stay set for the tests that follow.
  util::store_file::set_step_hook_for_testing({});
  ASSERT_FALSE(r.ok());
  // The system's text for EISDIR with no path or prefix around it.
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_NE(s->get()["theme"], "dark") << "a merge the file does not hold is not kept";
}

TEST_F(SettingsStoreTest, BothSecretKeysLiveInTheCredentialStore) {
  auto s = open();
  ASSERT_TRUE(s->update_json(Json::parse(R"({"deviceSecret": "dev-s3cr3t", "lanSharePassword": "lan-s3cr3t"})")).ok());
  const std::string text = test::read_file(dir / "settings.json");
  // Both values end in "s3cr3t", so this one search shows that neither of them is in the file.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(Json::parse(text)["lanSharePassword"], "secret:settings:lanSharePassword");
  EXPECT_EQ(secrets->entries["settings:lanSharePassword"], "lan-s3cr3t");
  // Read by a new store, so the value has come back through the reference and the backend.
  EXPECT_EQ(open()->get()["lanSharePassword"], "lan-s3cr3t");
}

TEST(SettingsPorts, EveryReaderGetsTheValueInThePortRangeOrTheKeysDefault) {
  using settings_store::Port;
  struct Case {
    Json value;
    std::uint16_t mixed, clash, lan;
  };
  // The same value goes to all three keys, and each key answers with a default of its own. 65535
  // passes, while 65536, 0, a fraction, text and null give 7890, 9090 and 7891.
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
  // A missing key reads like a bad value, and so does a settings value that is null and no object
  // at all.
  EXPECT_EQ(settings_store::port(Json::object(), Port::mixed), 7890);
  EXPECT_EQ(settings_store::port(Json(), Port::clash), 9090);
}

TEST_F(SettingsStoreTest, AValueOfTheWrongKindIsRefused) {
  auto s = open();
  struct Case {
    const char* patch;
    bool accepted;
  };
  // The kind is judged by the setting's default: where that is null, text or null is taken but a
  // number is not. In the last row the sound theme is refused along with the bad notify, so a
  // patch is never applied in part.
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
    // The rows share one store and accepted patches add up, so the state to compare with is read
    // anew for each row.
    const Json before = s->get();
    auto r = s->update_json(Json::parse(c.patch));
    EXPECT_EQ(r.ok(), c.accepted) << (r.ok() ? "" : r.error());
    if (!c.accepted) {
      EXPECT_EQ(s->get(), before) << "nothing changed";
      // The error text has to contain the word for a setting, which marks it as a refusal of a
      // value and not a failed save.
      EXPECT_NE(r.error().find("设置项 "), std::string::npos) << r.error();
    }
  }
  // Set by the second row and still there after the later patches, refused ones included.
  EXPECT_EQ(s->get()["coreSnapshot"], false);
}

// A patch names members, so a value of another kind, or a number that would be converted, does not
// compile.
template <class M, class V>
concept Settable = requires(settings_store::SettingsPatch p, M settings_store::Settings::*m, V v) { p.set(m, v); };
static_assert(Settable<bool, bool>);
// The language itself would turn a pointer into true, so the patch has to rule this out: "false"
// given as text would switch a setting on.
static_assert(!Settable<bool, const char*>);
static_assert(!Settable<bool, int>);
static_assert(Settable<std::uint16_t, std::uint16_t>);
// An int could be out of range, and 70000 would arrive as 4464; the caller has to make the 16-bit
// value itself.
static_assert(!Settable<std::uint16_t, int>);
static_assert(!Settable<std::int64_t, double>);

// Every field of the record, with the key settings.json keeps it under and a value other than its
// default: the typed write lands where the typed read finds it, in this process and after a restart.
TEST_F(SettingsStoreTest, EachTypedWriteLandsUnderTheKeyItsReadReads) {
  using settings_store::Settings;
  using settings_store::SettingsPatch;
  // One field of the record: set writes the test value into a patch, holds tells whether a record
  // has that value, and key_of gives the key the patch uses for the member. The member types
  // differ, so they are hidden behind functions.
  struct Row {
    std::string key;
    std::function<void(SettingsPatch&)> set;
    std::function<bool(const Settings&)> holds;
    std::function<std::string_view()> key_of;
  };
  // M is the member's own type without the reference that the member access yields. The wanted
  // value is converted to it once, so text for an optional member is compared as a filled
  // optional. The functions capture by copy, as the row outlives this call.
  auto row = [](std::string key, auto member, auto value) {
    using M = std::remove_reference_t<decltype(std::declval<Settings&>().*member)>;
    const M want(value);
    return Row{std::move(key), [member, value](SettingsPatch& p) { p.set(member, value); },
               [member, want](const Settings& s) { return s.*member == want; },
               [member] { return SettingsPatch::key_of(member); }};
  };
  // Takes the opposite of the initial value, so the row stays a real change even if the default of
  // a switch is turned round.
  auto flip = [&](std::string key, bool Settings::*member) { return row(std::move(key), member, !(Settings{}.*member)); };
  // Fixes the value's type to std::string; row would otherwise deduce a plain pointer from the
  // literals in the table.
  auto id = [&](std::string key, std::optional<std::string> Settings::*member, std::string value) {
    return row(std::move(key), member, std::move(value));
  };
  // A braced list has no type that row could deduce, so the parameter here gives it one.
  auto list = [&](std::string key, std::vector<std::string> Settings::*member, std::vector<std::string> value) {
    return row(std::move(key), member, std::move(value));
  };
  const std::vector<Row> rows = {
      flip("tun", &Settings::tun),
      flip("systemProxy", &Settings::systemProxy),
      flip("strictLeakProtection", &Settings::strictLeakProtection),
      flip("ipv6", &Settings::ipv6),
      flip("autoStart", &Settings::autoStart),
      flip("autoConnect", &Settings::autoConnect),
      flip("wasConnected", &Settings::wasConnected),
      flip("notify", &Settings::notify),
      flip("pacEnabled", &Settings::pacEnabled),
      flip("lanShare", &Settings::lanShare),
      flip("lanShareAuth", &Settings::lanShareAuth),
      flip("sniffEnabled", &Settings::sniffEnabled),
      flip("sniffOverride", &Settings::sniffOverride),
      flip("excludeLanMulticast", &Settings::excludeLanMulticast),
      flip("dnsAuto", &Settings::dnsAuto),
      flip("dnsFakeIp", &Settings::dnsFakeIp),
      flip("dnsHijack", &Settings::dnsHijack),
      flip("dnsPollution", &Settings::dnsPollution),
      flip("dnsLeak", &Settings::dnsLeak),
      flip("dnsSplit", &Settings::dnsSplit),
      flip("dnsBlockPlain", &Settings::dnsBlockPlain),
      flip("coreMux", &Settings::coreMux),
      flip("coreSnapshot", &Settings::coreSnapshot),
      flip("privacyCrash", &Settings::privacyCrash),
      flip("privacyPerf", &Settings::privacyPerf),
      flip("privacyDiag", &Settings::privacyDiag),
      flip("privacyKey", &Settings::privacyKey),
      flip("strategyImportPrompt", &Settings::strategyImportPrompt),
      flip("templateDeletePrompt", &Settings::templateDeletePrompt),
      row("mixedPort", &Settings::mixedPort, std::uint16_t{7001}),
      row("clashPort", &Settings::clashPort, std::uint16_t{9001}),
      row("lanSharePort", &Settings::lanSharePort, std::uint16_t{7002}),
      row("dnsCache", &Settings::dnsCache, std::int64_t{300}),
      id("selectedNodeId", &Settings::selectedNodeId, "n1"),
      row("strategyGroup", &Settings::strategyGroup, settings_store::NodeGroup({"n1", "n2"})),
      row("strategyMode", &Settings::strategyMode, settings_store::ModeSetting("fallback")),
      id("currentStrategyId", &Settings::currentStrategyId, "s1"),
      id("defaultPresetId", &Settings::defaultPresetId, "p1"),
      id("activeProfileId", &Settings::activeProfileId, "pr1"),
      row("activeRegion", &Settings::activeRegion, std::string("hk")),
      row("language", &Settings::language, std::string("en-US")),
      row("theme", &Settings::theme, std::string("dark")),
      row("lanShareUsername", &Settings::lanShareUsername, std::string("guest")),
      row("lanSharePassword", &Settings::lanSharePassword, std::string("lan-pw")),
      row("dnsDoh", &Settings::dnsDoh, std::string("https://doh.example/dns-query")),
      row("dnsCn", &Settings::dnsCn, std::string("223.5.5.5")),
      row("dnsForeign", &Settings::dnsForeign, std::string("8.8.8.8")),
      row("dnsProfile", &Settings::dnsProfile, std::string("cn")),
      row("coreLogLevel", &Settings::coreLogLevel, std::string("warn")),
      row("routingMode", &Settings::routingMode, std::string("blacklist")),
      row("dedupeMethod", &Settings::dedupeMethod, std::string("server")),
      row("keepPriority", &Settings::keepPriority, std::string("oldest")),
      list("sniffSkipDomains", &Settings::sniffSkipDomains, {"a.example"}),
      list("excludeProcesses", &Settings::excludeProcesses, {"game"}),
      list("excludeAppPackages", &Settings::excludeAppPackages, {"org.example"}),
      row("servicePolicies", &Settings::servicePolicies,
          std::vector<util::JsonValue>{util::JsonValue(Json{{"id", "sp_1"}, {"service", "x"}})}),
      row("closeAction", &Settings::closeAction, std::string("tray")),
      row("trayFreeMemory", &Settings::trayFreeMemory, true),
      row("dnsService", &Settings::dnsService, std::string("eth0")),
      row("cloudBackupLabel", &Settings::cloudBackupLabel, std::string("laptop")),
      row("webdavUrl", &Settings::webdavUrl, std::string("https://dav.example/")),
      row("webdavUser", &Settings::webdavUser, std::string("me")),
      row("webdavPassword", &Settings::webdavPassword, std::string("dav-pw")),
      row("cloudSyncUrl", &Settings::cloudSyncUrl, std::string("https://sync.example/")),
      row("cloudSyncToken", &Settings::cloudSyncToken, std::string("sync-token")),
      row("_migratedFrom", &Settings::migratedFrom, std::string("node")),
      row("_migratedAt", &Settings::migratedAt, std::string("2026-01-02T03:04:05Z")),
      row("lastMigration", &Settings::lastMigration, settings_store::MigrationReport{"t", "s", "f", 1, {"w"}, 2}),
  };
  // A field added to the record without a row here fails: the table is the whole record.
  std::set<std::string> keys, fields;
  for (const Row& r : rows) keys.insert(r.key);
  // The null pointer serves only to choose the table by its type; there is no record behind it.
  for (const auto& f : settings_store::record_table(static_cast<const Settings*>(nullptr)).fields)
    fields.insert(std::string(f.key));
  // Compares in both directions: a field without a row fails, and so does a row whose key the
  // record does not have.
  EXPECT_EQ(keys, fields);
  // The set drops repeated keys, so equal sizes show that no key has two rows.
  EXPECT_EQ(keys.size(), rows.size());

  auto s = open();
  SettingsPatch all;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    // A patch of its own for each row, to see that setting one member writes one key and that this
    // is the expected one.
    SettingsPatch one;
    r.set(one);
    const Json written = one.json();
    ASSERT_EQ(written.size(), 1u) << written.dump();
    EXPECT_TRUE(written.contains(r.key)) << written.dump();
    EXPECT_EQ(r.key_of(), r.key);
    // If the value equalled the default, the checks after it would pass without anything having
    // been written.
    EXPECT_FALSE(r.holds(settings_store::typed(settings_store::default_settings({})))) << "the value is no default";
    // Reads the patch's JSON alone, before the store takes part, so a mismatch between write and
    // read shows up here with the key's name.
    EXPECT_TRUE(r.holds(settings_store::typed(written)));
    // Gathers the rows into one patch, which is saved in a single update after the loop.
    r.set(all);
  }
  ASSERT_TRUE(s->update(all).ok());
  // Opened after the update, so what it holds comes from the file and the backend, not from the
  // memory of the first store.
  auto reopened = open();
  for (const Row& r : rows) {
    EXPECT_TRUE(r.holds(s->typed())) << r.key;
    EXPECT_TRUE(r.holds(reopened->typed())) << r.key << " after a restart";
  }
  const Json file = Json::parse(test::read_file(dir / "settings.json"));
  EXPECT_EQ(file["lanSharePassword"], "secret:settings:lanSharePassword") << "a secret never in the clear";
  EXPECT_EQ(file["mixedPort"], 7001);

  // An optional member set unset is written as null, which reads as unset.
  const Json unset = SettingsPatch().set(&Settings::closeAction, std::nullopt).json();
  EXPECT_EQ(unset, (Json{{"closeAction", nullptr}}));
  ASSERT_TRUE(s->update(SettingsPatch().set(&Settings::closeAction, std::nullopt)).ok());
  EXPECT_EQ(s->typed().closeAction, std::nullopt);
}

TEST_F(SettingsStoreTest, TypedUpdateWithSeesTheSettingsUnderTheLock) {
  using settings_store::Settings;
  auto s = open();
  ASSERT_TRUE(s->update_json(Json{{"servicePolicies", Json::array({Json{{"id", "a"}}})}}).ok());
  // The function gets the settings as they stand and returns a patch, so a change that depends on
  // the old value needs no separate read before it.
  auto r = s->update_with([](const Settings& current) {
    // A copy, since the current settings are const. The patch then replaces the whole list, so the
    // old entry "a" has to be carried along for the result to be a, b.
    std::vector<util::JsonValue> list = current.servicePolicies;
    list.emplace_back(Json{{"id", "b"}});
    return settings_store::SettingsPatch().set(&Settings::servicePolicies, std::move(list));
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["servicePolicies"], Json::parse(R"([{"id":"a"},{"id":"b"}])"));
}

}  // namespace
}  // namespace zephlin
