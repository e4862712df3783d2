// The backup document: built from the nine stores, written back onto them whole or not at all, and
// what of a backup's settings this installation keeps for itself.
#include "control/cloud_backup.hpp"
#include "core/cloud/backup/backup_bundle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/headless.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"
#include "platform/linux/secret_backends.hpp"
#include "util/rec.hpp"
#include "util/store_file.hpp"

#include <sys/wait.h>
#include <atomic>
#include <csignal>

namespace zephlin::test {
namespace {

using util::Json;

template <class T>
T record(const Json& j) {
  auto r = util::rec::read_value<T>(j);
  EXPECT_TRUE(r.ok()) << r.error();
  return std::move(r).value();
}

// A program on a folder of its own.
struct Program {
  TempDir dir;
  RecordingLogger log;
  std::shared_ptr<FakeSecretBackend> secrets = std::make_shared<FakeSecretBackend>();
  std::unique_ptr<app::Headless> h;
  Program() {
    AppServices s = test_services(dir.path(), &log);
    s.secrets = secrets;
    h = std::make_unique<app::Headless>(std::move(s));
  }
  AppState& st() { return h->state(); }
  Json stores() { return backup::build_bundle(st())["stores"]; }
};

void fill(AppState& st) {
  st.node_store->replace_all_nodes(record<std::vector<ProxyNode>>(Json::array(
      {{{"id", "n1"}, {"name", "東京"}, {"type", "trojan"}, {"server", "a.example"}, {"port", 443}, {"password", "pw1"},
        {"region", "JP"}},
       {{"id", "n2"}, {"name", "b"}, {"type", "vless"}, {"server", "b.example"}, {"port", 8443},
        {"uuid", "11111111-2222-4333-8444-555555555555"}, {"region", "其他"}}})));
  ASSERT_TRUE(st.ruleset_store
                  ->replace_rule_sets(record<std::vector<RuleSetEntry>>(Json::array(
                      {{{"id", "rs_a"}, {"name", "A"}, {"type", "LOCAL"}, {"url", nullptr},
                        {"entries", 0}, {"updatedAt", nullptr}, {"autoUpdate", "24h"}, {"channel", "stable"},
                        {"cached", false}}})))
                  .ok());
  ASSERT_TRUE(st.strategy_store
                  ->replace_all(record<std::vector<Strategy>>(Json::array(
                      {{{"id", "st1"}, {"name", "S"}, {"kind", "selector"}, {"members", Json::array()}}})))
                  .ok());
  ASSERT_TRUE(st.rule_store
                  ->replace_all(record<std::vector<UserRule>>(
                      Json::array({{{"id", "r1"}, {"type", "domain"}, {"value", "a.com"}, {"action", "proxy"}}})))
                  .ok());
  st.ruleset_store->upsert_preset(record<OutboundPresetEntry>(
      {{"id", "p1"}, {"name", "P"}, {"mode", "select"}, {"nodeIds", {"n1"}}, {"updatedAt", "2026-12-01T00:00:00Z"}}));
  st.ruleset_store->set_default_preset_id("p1");
  ASSERT_TRUE(st.settings_store->update({{"mixedPort", 7001}, {"theme", "dark"}}).ok());
  st.sub_source_store->upsert_source(
      record<SubSource>({{"id", "sub_1"}, {"name", "S"}, {"url", "https://sub.example/s?token=t"}}));
  ASSERT_TRUE(st.template_store->upsert(record<TemplateRecord>({{"id", "tpl_1"}, {"name", "T"}, {"mode", "m"}})).ok());
}

TEST(BackupBundle, ABundleRestoresIntoAnEmptyFolderAsTheSameStores) {
  Program a, b;
  fill(a.st());
  const Json bundle = backup::build_bundle(a.st());
  EXPECT_EQ(bundle["kind"], "zephlin-config-backup");
  EXPECT_EQ(bundle["v"], 1);
  EXPECT_EQ(bundle["app"], "zephlin-desktop");
  EXPECT_EQ(bundle["device"], nullptr);
  const std::string at = bundle["createdAt"];
  EXPECT_EQ(at.substr(at.size() - 6), "+00:00") << at;
  // Sorted keys, as a generic value writes them.
  std::vector<std::string> keys;
  for (auto it = bundle["stores"].begin(); it != bundle["stores"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"defaultPresetId", "nodes", "presets", "ruleSets", "rules", "settings",
                                            "strategies", "subSources", "templates"}));
  // The node secrets travel in the clear inside the (encrypted) document.
  EXPECT_EQ(bundle["stores"]["nodes"][0]["password"], "pw1");

  auto summary = control::parse_bundle(nullptr, b.st(), bundle);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary.value(), "节点 2，策略 1，规则 1，规则集 " + std::to_string(bundle["stores"]["ruleSets"].size()) +
                                 "，出站预设 1，设置，订阅源 1，模板 1");
  EXPECT_EQ(b.stores(), bundle["stores"]);
  // Kept where the stores keep them: the secrets in the credential store, not the files.
  EXPECT_EQ(b.secrets->entries["node:n1:password"], "pw1");
  b.h.reset();
  b.h = std::make_unique<app::Headless>([&] {
    AppServices s = test_services(b.dir.path(), &b.log);
    s.secrets = b.secrets;
    return s;
  }());
  EXPECT_EQ(b.stores(), bundle["stores"]);
}

TEST(BackupBundle, AMalformedMemberChangesNoStoreAndTakesNoSnapshot) {
  Program p;
  fill(p.st());
  const Json before = p.stores();
  const auto snapshots = p.st().snapshot_store->list().size();
  ASSERT_FALSE(before["ruleSets"].empty());
  const Json rs = before["ruleSets"][0];
  struct Case {
    const char* key;
    Json value;
  } cases[] = {
      {"nodes", Json::array({{{"id", "n9"}, {"type", "trojan"}}})},
      {"strategies", Json::array({{{"id", "s"}, {"name", 5}}})},
      {"rules", Json::array({{{"id", "r"}, {"type", "domain"}}})},
      {"rules", Json::array({{{"id", "r"}, {"type", "no_such_type"}, {"value", "x"}}})},
      {"ruleSets", Json::array({{{"id", "x"}}})},
      {"ruleSets", Json::array({[&] {
         Json e = rs;
         e["id"] = "../../etc";
         return e;
       }()})},
      {"presets", Json::array({{{"id", "p"}}})},
      {"settings", {{"mixedPort", 70000}}},
      {"settings", {{"clashPort", 7001}}},
      {"settings", {{"tun", "yes"}}},
      {"subSources", Json::array({{{"id", "s"}, {"name", "n"}}})},
      {"templates", Json::array({{{"id", "../t"}, {"name", "T"}, {"mode", "m"}}})},
      {"templates", Json::array({{{"id", "tpl_2"}}})},
  };
  for (const auto& c : cases) {
    Json bundle = backup::build_bundle(p.st());
    // Members that read well and would show had anything been applied.
    bundle["stores"]["nodes"] = Json::array();
    bundle["stores"]["strategies"] = Json::array();
    bundle["stores"][c.key] = c.value;
    auto r = control::parse_bundle(nullptr, p.st(), bundle);
    ASSERT_FALSE(r.ok()) << c.key << " " << c.value.dump();
    EXPECT_EQ(r.error().rfind(std::string("解析备份字段 ") + c.key + " 失败: ", 0), 0u) << r.error();
    EXPECT_EQ(p.stores(), before) << c.key;
  }
  EXPECT_EQ(p.st().snapshot_store->list().size(), snapshots);

  for (const Json& not_a_bundle : {Json(nullptr), Json::array(), Json{{"kind", "zephlin-config-backup"}}}) {
    auto r = control::parse_bundle(nullptr, p.st(), not_a_bundle);
    EXPECT_EQ(r.ok() ? "" : r.error(), "备份包格式异常（缺少 stores）");
  }
  EXPECT_EQ(p.stores(), before);
}

TEST(BackupBundle, MembersOfAnotherTypeAreSkippedAndEmptyListsCount) {
  Program p;
  fill(p.st());
  for (const Json& stores : {Json::object(), Json::array(), Json(nullptr)}) {
    auto r = control::parse_bundle(nullptr, p.st(), {{"stores", stores}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "");
  }
  auto r = control::parse_bundle(nullptr, p.st(), {{"stores", {{"nodes", {{"id", "x"}}}, {"rules", Json::array()}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "规则 0");
  EXPECT_EQ(p.st().node_store->node_count(), 2u);
  EXPECT_TRUE(p.st().rule_store->list_rules().empty());
}

TEST(BackupBundle, ABackupsSettingsNeverBringReferencesOrThisInstallationsKeys) {
  Program p;
  ASSERT_TRUE(p.st()
                  .settings_store
                  ->update({{"webdavPassword", "mine"}, {"deviceSecret", "ours"}, {"notify", false},
                            {"cloudBackupLabel", "local-label"}})
                  .ok());
  const Json bundle = {{"stores",
                        {{"settings",
                          {{"mixedPort", 7100},
                           {"theme", "dark"},
                           {"webdavPassword", "secret:webdav:password"},
                           {"deviceSecret", "theirs"},
                           {"cloudBackupLabel", "their-label"}}}}}};
  auto r = control::parse_bundle(nullptr, p.st(), bundle);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "设置");
  const Json s = p.st().settings_store->get();
  EXPECT_EQ(s["mixedPort"], 7100);
  EXPECT_EQ(s["theme"], "dark");
  EXPECT_EQ(s["notify"], false);
  EXPECT_EQ(s["webdavPassword"], "mine");
  EXPECT_EQ(s["deviceSecret"], "ours");
  EXPECT_EQ(s["cloudBackupLabel"], "local-label");
  EXPECT_EQ(p.secrets->entries["settings:deviceSecret"], "ours");
  bool warned = false;
  for (const auto& l : p.log.lines) warned |= l.message.find("cloudBackupLabel, deviceSecret, webdavPassword") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(BackupBundle, PresetsAndTheirDefaultAndTemplatesFollowTheirOwnRules) {
  Program p;
  fill(p.st());
  ASSERT_TRUE(p.st().template_store->upsert(record<TemplateRecord>({{"id", "tpl_local"}, {"name", "L"}, {"mode", "m"}})).ok());
  Json bundle = backup::build_bundle(p.st());
  bundle["stores"]["defaultPresetId"] = nullptr;
  bundle["stores"]["templates"] = Json::array({{{"id", "tpl_1"}, {"name", "T2"}, {"mode", "m"}}});
  ASSERT_TRUE(control::parse_bundle(nullptr, p.st(), bundle).ok());
  // The default went with the preset it named, though the bundle brings that preset back.
  EXPECT_EQ(p.st().ruleset_store->default_preset_id(), std::nullopt);
  EXPECT_EQ(p.st().ruleset_store->list_presets().size(), 1u);
  EXPECT_EQ(p.st().template_store->get("tpl_1")->name, "T2");
  EXPECT_TRUE(p.st().template_store->get("tpl_local"));
  bundle["stores"]["defaultPresetId"] = "p1";
  ASSERT_TRUE(control::parse_bundle(nullptr, p.st(), bundle).ok());
  EXPECT_EQ(p.st().ruleset_store->default_preset_id(), "p1");
}

TEST(BackupBundle, TheSnapshotBeforeARestoreHoldsWhatWasThere) {
  Program p;
  fill(p.st());
  const Json bundle = {{"stores", {{"nodes", Json::array()}, {"rules", Json::array()}}}};
  ASSERT_TRUE(control::parse_bundle(nullptr, p.st(), bundle).ok());
  const auto list = p.st().snapshot_store->list();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].by, "云端恢复前");
  EXPECT_EQ(list[0].nodeCount, 2u);
  ASSERT_TRUE(list[0].rules);
  ASSERT_TRUE(list[0].strategies);
  EXPECT_EQ(list[0].strategies->get().size(), 1u);
  EXPECT_EQ(p.st().snapshot_store->load_body(list[0].id).size(), 2u);
  EXPECT_EQ(p.st().snapshot_store->load_body(list[0].id)[0].password, "pw1");
  EXPECT_EQ(p.st().node_store->node_count(), 0u);

  ASSERT_TRUE(p.st().settings_store->update({{"coreSnapshot", false}}).ok());
  ASSERT_TRUE(control::parse_bundle(nullptr, p.st(), bundle).ok());
  EXPECT_EQ(p.st().snapshot_store->list().size(), list.size());
}

// A program on a given folder with its secrets in the folder's file, as a real run keeps them.
struct FolderProgram {
  RecordingLogger log;
  std::unique_ptr<app::Headless> h;
  explicit FolderProgram(const std::filesystem::path& dir) {
    AppServices s = test_services(dir, &log);
    s.secrets = std::make_shared<platform::FileSecretBackend>(dir, &log);
    h = std::make_unique<app::Headless>(std::move(s));
  }
  AppState& st() { return h->state(); }
  // The nine stores with the node secrets as the credential store gives them back.
  std::string stores() { return backup::build_bundle(st())["stores"].dump(); }
};

TEST(BackupBundle, ARestoreKilledAtAnyWriteLeavesTheStoresAsTheyWereOrAsTheBackupHasThem) {
  Json bundle;
  {
    Program other;
    other.st().node_store->replace_all_nodes(record<std::vector<ProxyNode>>(Json::array(
        {{{"id", "n9"}, {"name", "restored"}, {"type", "trojan"}, {"server", "r.example"}, {"port", 443},
          {"password", "restored-pw"}, {"region", "JP"}}})));
    ASSERT_TRUE(other.st().settings_store->update({{"mixedPort", 7333}}).ok());
    bundle = backup::build_bundle(other.st());
    bundle["stores"]["templates"] = Json::array({{{"id", "tpl_9"}, {"name", "R"}, {"mode", "m"}}});
    // One source stays under its id, renamed; the other goes, and its address with it.
    bundle["stores"]["subSources"] =
        Json::array({{{"id", "sub_1"}, {"name", "S2"}, {"url", "https://sub.example/s?token=t"}}});
  }
  std::string old_state, new_state;
  {
    TempDir dir;
    {
      FolderProgram p(dir.path());
      fill(p.st());
      p.st().sub_source_store->upsert_source(
          record<SubSource>({{"id", "sub_2"}, {"name", "T"}, {"url", "https://sub.example/t?token=t2"}}));
      old_state = p.stores();
      ASSERT_TRUE(control::parse_bundle(nullptr, p.st(), bundle).ok());
    }
    new_state = FolderProgram(dir.path()).stores();
  }
  ASSERT_NE(old_state, new_state);
  // The kept source's address survives its removal and return within the one change.
  EXPECT_NE(new_state.find("https://sub.example/s?token=t\""), std::string::npos) << new_state;
  EXPECT_EQ(new_state.find("token=t2"), std::string::npos) << new_state;
  int killed = 0;
  for (int kill_at = 1; kill_at < 500; ++kill_at) {
    SCOPED_TRACE("killed at write step " + std::to_string(kill_at));
    TempDir dir;
    {
      FolderProgram p(dir.path());
      fill(p.st());
      p.st().sub_source_store->upsert_source(
          record<SubSource>({{"id", "sub_2"}, {"name", "T"}, {"url", "https://sub.example/t?token=t2"}}));
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto steps = std::make_shared<std::atomic<int>>(0);
      util::store_file::set_step_hook_for_testing([steps, kill_at](const std::filesystem::path&, util::store_file::Step st) {
        if (st != util::store_file::Step::sync_file && st != util::store_file::Step::renamed) return 0;
        if (++*steps == kill_at) ::raise(SIGKILL);
        return 0;
      });
      {
        FolderProgram p(dir.path());
        (void)control::parse_bundle(nullptr, p.st(), bundle);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(was_killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    const std::string now = FolderProgram(dir.path()).stores();
    if (now != old_state && now != new_state) {
      const Json n = Json::parse(now), o = Json::parse(old_state), w = Json::parse(new_state);
      for (auto it = n.begin(); it != n.end(); ++it)
        ADD_FAILURE() << it.key() << (o[it.key()] == *it ? " old" : w[it.key()] == *it ? " new" : " neither: " + it->dump());
    }
    if (!was_killed) break;
    ++killed;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(killed, 3) << "the trials reached the writes";
}

}  // namespace
}  // namespace zephlin::test
