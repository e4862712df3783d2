// The backup document: built from the nine stores, written back onto them whole or not at all, and
// what of a backup's settings this installation keeps for itself.
#include "control/cloud_backup/cloud_backup.hpp"
#include "control/snapshot_rollback/snapshot_rollback.hpp"
#include "control/backup_bundle/backup_bundle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/headless.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/snapshot_store/snapshot_copies.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"
#include "platform/linux/secret_backends.hpp"
#include "util/ids.hpp"
#include "util/rec.hpp"
#include "util/store_file.hpp"

#include <sys/wait.h>
#include <atomic>
#include <csignal>
#include <set>

namespace zephlin::test {
namespace {

using util::Json;

// Reads test data with the reader for stored records, so a sample that does not fit its type shows
// up here. EXPECT is used because ASSERT returns without a value, which a function returning T
// does not allow.
template <class T>
T record(const Json& j) {
  auto r = util::rec::read_value<T>(j);
  EXPECT_TRUE(r.ok()) << r.error();
  return std::move(r).value();
}

// A program on a folder of its own.
struct Program {
  // Members are destroyed in reverse order: the program h goes first, while its folder, log and
  // secrets still exist. Keep h last.
  TempDir dir;
  RecordingLogger log;
  // Held by the test as well as by the program, so entries can be inspected, and handed on to a
  // second program on the same folder.
  std::shared_ptr<FakeSecretBackend> secrets = std::make_shared<FakeSecretBackend>();
  std::unique_ptr<app::Headless> h;
  Program() {
    AppServices s = test_services(dir.path(), &log);
    s.secrets = secrets;
    h = std::make_unique<app::Headless>(std::move(s));
  }
  AppState& st() { return h->state(); }
  // The nine stores in the form a backup carries them. Comparing two of these values compares all
  // the stores at once, secrets included.
  Json stores() { return backup_bundle::build_bundle(st())["stores"]; }
};

// Gives every one of the nine stores something to carry. An ASSERT that fails in here ends this
// function but not the calling test, which then goes on with half-filled stores.
void fill(AppState& st) {
  st.node_store->replace_all_nodes(record<std::vector<ProxyNode>>(Json::array(
      {{{"id", "n1"}, {"name", "東京"}, {"type", "trojan"}, {"server", "a.example"}, {"port", 443}, {"password", "pw1"},
        {"region", "JP"}},
       {{"id", "n2"}, {"name", "b"}, {"type", "vless"}, {"server", "b.example"}, {"port", 8443},
        {"uuid", "11111111-2222-4333-8444-555555555555"}, {"region", "其他"}}}))).value();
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
  // Names the preset put in just above; a later test depends on this default being set.
  st.ruleset_store->set_default_preset_id("p1");
  // The port 7001 is used again further down, where a backup setting clashPort to 7001 collides
  // with it.
  ASSERT_TRUE(st.settings_store->update_json({{"mixedPort", 7001}, {"theme", "dark"}}).ok());
  st.sub_source_store->upsert_source(
      record<SubSource>({{"id", "sub_1"}, {"name", "S"}, {"url", "https://sub.example/s?token=t"}}));
  ASSERT_TRUE(st.template_store->upsert(record<TemplateRecord>({{"id", "tpl_1"}, {"name", "T"}, {"mode", "m"}})).ok());
}

TEST(BackupBundle, ABundleRestoresIntoAnEmptyFolderAsTheSameStores) {
  // Two programs with separate folders and separate secrets, so whatever b has in the end came
  // from the bundle.
  Program a, b;
  fill(a.st());
  const Json bundle = backup_bundle::build_bundle(a.st());
  EXPECT_EQ(bundle["kind"], "zephlin-config-backup");
  EXPECT_EQ(bundle["v"], 1);
  EXPECT_EQ(bundle["app"], "zephlin-desktop");
  EXPECT_EQ(bundle["device"], nullptr);
  const std::string at = bundle["createdAt"];
  // The last six characters are the offset from UTC, which must be zero whatever the machine's
  // time zone.
  EXPECT_EQ(at.substr(at.size() - 6), "+00:00") << at;
  // Sorted keys, as a generic value writes them.
  std::vector<std::string> keys;
  for (auto it = bundle["stores"].begin(); it != bundle["stores"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"defaultPresetId", "nodes", "presets", "ruleSets", "rules", "settings",
                                            "strategies", "subSources", "templates"}));
  // The node secrets travel in the clear inside the (encrypted) document.
  EXPECT_EQ(bundle["stores"]["nodes"][0]["password"], "pw1");

  auto summary = cloud_backup::parse_bundle(nullptr, b.st(), bundle);
  ASSERT_TRUE(summary.ok()) << summary.error();
  // The number of rule sets is taken from the bundle because the store may hold more than the one
  // fill puts in. The other counts are those of fill.
  EXPECT_EQ(summary.value(), "节点 2，策略 1，规则 1，规则集 " + std::to_string(bundle["stores"]["ruleSets"].size()) +
                                 "，出站预设 1，设置，订阅源 1，模板 1");
  EXPECT_EQ(b.stores(), bundle["stores"]);
  // Kept where the stores keep them: the secrets in the credential store, not the files.
  EXPECT_EQ(b.secrets->entries["node:n1:password"], "pw1");
  // The old program must be gone before the new one is built. Assigning over h would construct the
  // second while the first still runs on the same folder.
  b.h.reset();
  b.h = std::make_unique<app::Headless>([&] {
    AppServices s = test_services(b.dir.path(), &b.log);
    s.secrets = b.secrets;
    return s;
  }());
  // The same comparison again, this time with what the files and the credential store give back
  // after a start.
  EXPECT_EQ(b.stores(), bundle["stores"]);
}

// Puts one bad member at a time into an otherwise good bundle and checks that the stores and the
// number of snapshots are unchanged. The reading of all members therefore has to come before the
// snapshot and the first write.
TEST(BackupBundle, AMalformedMemberChangesNoStoreAndTakesNoSnapshot) {
  Program p;
  fill(p.st());
  const Json before = p.stores();
  const auto snapshots = p.st().snapshot_store->list().size();
  // The next line takes the first rule set as a model, so the list must not be empty.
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
         // A complete rule set in which the id alone is wrong, so the refusal cannot be due to a
         // missing member.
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
    // Built anew for each case, so one case's damage does not carry over to the next.
    Json bundle = backup_bundle::build_bundle(p.st());
    // Members that read well and would show had anything been applied.
    bundle["stores"]["nodes"] = Json::array();
    // Nodes and strategies are emptied first, then the bad member is set, possibly over one of
    // these two. Had anything been applied before the bad member was read, the comparison with
    // before would show it.
    bundle["stores"]["strategies"] = Json::array();
    bundle["stores"][c.key] = c.value;
    auto r = cloud_backup::parse_bundle(nullptr, p.st(), bundle);
    ASSERT_FALSE(r.ok()) << c.key << " " << c.value.dump();
    // rfind with position 0 succeeds at the very start or not at all, so this asks whether the
    // message begins with the text. The prefix has to name the store at fault.
    EXPECT_EQ(r.error().rfind(std::string("解析备份字段 ") + c.key + " 失败: ", 0), 0u) << r.error();
    EXPECT_EQ(p.stores(), before) << c.key;
  }
  EXPECT_EQ(p.st().snapshot_store->list().size(), snapshots);

  // Null, a list and an object with the right kind but no stores are refused with the same
  // message.
  for (const Json& not_a_bundle : {Json(nullptr), Json::array(), Json{{"kind", "zephlin-config-backup"}}}) {
    auto r = cloud_backup::parse_bundle(nullptr, p.st(), not_a_bundle);
    EXPECT_EQ(r.ok() ? "" : r.error(), "备份包格式异常（缺少 stores）");
  }
  EXPECT_EQ(p.stores(), before);
}

TEST(BackupBundle, MembersOfAnotherTypeAreSkippedAndEmptyListsCount) {
  Program p;
  fill(p.st());
  // Here stores is present but holds nothing usable. That counts as a restore of nothing: it
  // succeeds with an empty summary.
  for (const Json& stores : {Json::object(), Json::array(), Json(nullptr)}) {
    auto r = cloud_backup::parse_bundle(nullptr, p.st(), {{"stores", stores}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "");
  }
  // nodes is an object where a list is expected, so it is passed over and the two nodes stay.
  // rules is a list, though empty, so it replaces the rules with none and the summary says 规则 0.
  auto r = cloud_backup::parse_bundle(nullptr, p.st(), {{"stores", {{"nodes", {{"id", "x"}}}, {"rules", Json::array()}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "规则 0");
  EXPECT_EQ(p.st().node_store->node_count(), 2u);
  EXPECT_TRUE(p.st().rule_store->list_rules().empty());
}

TEST(BackupBundle, ABackupsSettingsNeverBringReferencesOrThisInstallationsKeys) {
  Program p;
  // What this installation has: two secrets, a label and an ordinary setting, notify, which the
  // bundle below does not mention.
  ASSERT_TRUE(p.st()
                  .settings_store
                  ->update_json({{"webdavPassword", "mine"}, {"deviceSecret", "ours"}, {"notify", false},
                            {"cloudBackupLabel", "local-label"}})
                  .ok());
  // Mixes two settings that should be taken over with three that should not, one of them a
  // reference into the other machine's credential store.
  const Json bundle = {{"stores",
                        {{"settings",
                          {{"mixedPort", 7100},
                           {"theme", "dark"},
                           {"webdavPassword", "secret:webdav:password"},
                           {"deviceSecret", "theirs"},
                           {"cloudBackupLabel", "their-label"}}}}}};
  auto r = cloud_backup::parse_bundle(nullptr, p.st(), bundle);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "设置");
  const Json s = p.st().settings_store->get();
  EXPECT_EQ(s["mixedPort"], 7100);
  EXPECT_EQ(s["theme"], "dark");
  // A key the bundle lacks keeps its local value, so the settings are merged and not replaced.
  EXPECT_EQ(s["notify"], false);
  EXPECT_EQ(s["webdavPassword"], "mine");
  EXPECT_EQ(s["deviceSecret"], "ours");
  EXPECT_EQ(s["cloudBackupLabel"], "local-label");
  // The stored secret is checked as well as the setting, since a restore could overwrite the one
  // and leave the other.
  EXPECT_EQ(p.secrets->entries["settings:deviceSecret"], "ours");
  bool warned = false;
  // One warning lists the keys left out, in alphabetical order. Searching for the three names
  // together fails if one is missing or they are spread over several lines.
  for (const auto& l : p.log.lines) warned |= l.message.find("cloudBackupLabel, deviceSecret, webdavPassword") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(BackupBundle, PresetsAndTheirDefaultAndTemplatesFollowTheirOwnRules) {
  Program p;
  fill(p.st());
  // A template the bundle does not know. It has to survive, whereas presets are replaced as a
  // list.
  ASSERT_TRUE(p.st().template_store->upsert(record<TemplateRecord>({{"id", "tpl_local"}, {"name", "L"}, {"mode", "m"}})).ok());
  Json bundle = backup_bundle::build_bundle(p.st());
  bundle["stores"]["defaultPresetId"] = nullptr;
  bundle["stores"]["templates"] = Json::array({{{"id", "tpl_1"}, {"name", "T2"}, {"mode", "m"}}});
  ASSERT_TRUE(cloud_backup::parse_bundle(nullptr, p.st(), bundle).ok());
  // The default went with the preset it named, though the bundle brings that preset back.
  EXPECT_EQ(p.st().ruleset_store->default_preset_id(), std::nullopt);
  EXPECT_EQ(p.st().ruleset_store->list_presets().size(), 1u);
  // Templates are matched by id: tpl_1 is overwritten with the name T2, and tpl_local stays beside
  // it.
  EXPECT_EQ(p.st().template_store->get("tpl_1")->name, "T2");
  EXPECT_TRUE(p.st().template_store->get("tpl_local"));
  // When the bundle does name a default, it is set, and it refers to a preset that the same bundle
  // brings.
  bundle["stores"]["defaultPresetId"] = "p1";
  ASSERT_TRUE(cloud_backup::parse_bundle(nullptr, p.st(), bundle).ok());
  EXPECT_EQ(p.st().ruleset_store->default_preset_id(), "p1");
}

TEST(BackupBundle, TheSnapshotBeforeARestoreHoldsWhatWasThere) {
  Program p;
  fill(p.st());
  const Json bundle = {{"stores", {{"nodes", Json::array()}, {"rules", Json::array()}}}};
  ASSERT_TRUE(cloud_backup::parse_bundle(nullptr, p.st(), bundle).ok());
  const auto list = p.st().snapshot_store->list();
  ASSERT_FALSE(list.empty());
  // The newest snapshot is first in the list. Its label is how the helper further down recognises
  // a snapshot taken before a restore.
  EXPECT_EQ(list[0].by, "云端恢复前");
  EXPECT_EQ(list[0].nodeCount, 2u);
  ASSERT_TRUE(list[0].rules);
  ASSERT_TRUE(list[0].strategies);
  EXPECT_EQ(list[0].strategies->get().size(), 1u);
  // The nodes are kept apart from the list entry and loaded by id. Two come back with the password
  // filled in, although the store itself is empty by now.
  EXPECT_EQ(p.st().snapshot_store->load_body(list[0].id).size(), 2u);
  EXPECT_EQ(p.st().snapshot_store->load_body(list[0].id)[0].password, "pw1");
  EXPECT_EQ(p.st().node_store->node_count(), 0u);
  // The stores a restore may replace beyond those, though this bundle leaves them alone.
  EXPECT_TRUE(snapshot_store::holds_stores(list[0]));
  ASSERT_TRUE(list[0].presets && list[0].subSources && list[0].templates && list[0].ruleSets);
  EXPECT_EQ(list[0].presets->get().size(), 1u);
  EXPECT_EQ(list[0].defaultPresetId, "p1");
  EXPECT_EQ(list[0].subSources->get().size(), 1u);
  EXPECT_EQ(list[0].templates->get().size(), 1u);

  // This setting turns the snapshot before a restore off: the second restore succeeds and the list
  // does not grow.
  ASSERT_TRUE(p.st().settings_store->update_json({{"coreSnapshot", false}}).ok());
  ASSERT_TRUE(cloud_backup::parse_bundle(nullptr, p.st(), bundle).ok());
  EXPECT_EQ(p.st().snapshot_store->list().size(), list.size());
}

// The user's own stores beside fill's: a second source and a remote rule set whose address carries a
// token (cached, so nothing downloads it meanwhile).
void fill_more(AppState& st) {
  st.sub_source_store->upsert_source(
      record<SubSource>({{"id", "sub_2"}, {"name", "T"}, {"url", "https://sub.example/t?token=t2"}}));
  // Replacing sets the whole list, so the present one is read, extended and written back; passing
  // the new set alone would drop the others.
  auto sets = st.ruleset_store->list_rule_sets();
  sets.push_back(record<RuleSetEntry>({{"id", "rs_remote"}, {"name", "Remote"}, {"type", "REMOTE"},
                                       {"url", "https://rules.example/r.srs?token=rt"}, {"entries", 3},
                                       {"updatedAt", nullptr}, {"autoUpdate", "24h"}, {"channel", "direct"},
                                       {"cached", true}}));
  ASSERT_TRUE(st.ruleset_store->replace_rule_sets(std::move(sets)).ok());
}

// Another machine's backup: its own node and settings (one key this machine has never had), a
// template, sub_1 renamed under the same address, and no presets, sub_2 or remote set.
Json other_bundle() {
  // A program for the length of this call; the bundle is all that leaves it.
  Program other;
  other.st().node_store->replace_all_nodes(record<std::vector<ProxyNode>>(Json::array(
      {{{"id", "n9"}, {"name", "restored"}, {"type", "trojan"}, {"server", "r.example"}, {"port", 443},
        {"password", "restored-pw"}, {"region", "JP"}}}))).value();
  // onlyThere is the key the first machine has never had, so a rollback must remove it again and
  // not merely put old values back.
  EXPECT_TRUE(other.st().settings_store->update_json({{"mixedPort", 7333}, {"onlyThere", "x"}}).ok());
  Json bundle = backup_bundle::build_bundle(other.st());
  bundle["stores"]["templates"] = Json::array({{{"id", "tpl_9"}, {"name", "R"}, {"mode", "m"}}});
  // The list names sub_1 alone, so restoring it removes sub_2 and with it the address that has a
  // token.
  bundle["stores"]["subSources"] =
      Json::array({{{"id", "sub_1"}, {"name", "S2"}, {"url", "https://sub.example/s?token=t"}}});
  return bundle;
}

// Returns the id of the first snapshot with the restore's label, the newest one, as the list
// starts with the newest. Snapshots taken by a rollback have another label and are passed over. A
// missing snapshot is recorded as a failure, and the empty id lets the caller's own checks go on.
std::string snapshot_before_restore(AppState& st) {
  for (const auto& s : st.snapshot_store->list())
    if (s.by == cloud_backup::kRestoreSnapshotLabel) return s.id;
  ADD_FAILURE() << "no snapshot before the restore";
  return "";
}

TEST(BackupBundle, RollingBackTheSnapshotBeforeARestoreGivesBackEveryStore) {
  Program p;
  fill(p.st());
  fill_more(p.st());
  const Json before = p.stores();
  ASSERT_TRUE(cloud_backup::parse_bundle(nullptr, p.st(), other_bundle()).ok());
  const Json restored = p.stores();
  // Without a difference in these stores, the comparison after the rollback would hold even if the
  // rollback did nothing to them.
  for (const char* key : {"nodes", "presets", "defaultPresetId", "ruleSets", "settings", "subSources", "templates"})
    ASSERT_NE(restored[key], before[key]) << key << ": the restore changes it";
  // The restore let go of the addresses of what it removed; the snapshot kept its own copies.
  EXPECT_FALSE(p.secrets->entries.contains("subsource:sub_2:url"));
  EXPECT_FALSE(p.secrets->entries.contains("ruleset:rs_remote:url"));
  const std::string id = snapshot_before_restore(p.st());
  // The list as it would be written out must not contain the tokens, the password or the uuid in
  // the clear.
  const std::string listed = util::dump_compact(util::rec::write(p.st().snapshot_store->list()));
  for (const char* secret : {"token=t2", "token=rt", "pw1", "11111111-2222"})
    EXPECT_EQ(listed.find(secret), std::string::npos) << secret << " in the snapshot list";

  auto r = snapshot_rollback::rollback_snapshot(nullptr, p.st(), id);
  ASSERT_TRUE(r.ok()) << r.error();
  // The difference is seen from the present state: n1 and n2 come back, the restored n9 goes.
  EXPECT_EQ(util::dump_compact((*r)["diff"]), R"({"added":["n1","n2"],"removed":["n9"],"changed":[]})");
  EXPECT_EQ(p.stores(), before);
  EXPECT_EQ(p.st().settings_store->get().count("onlyThere"), 0u) << "a key the restore brought goes again";
  // The comparison above shows the addresses as the stores give them; these lines check that the
  // entries in the credential store were made again under their own names.
  EXPECT_EQ(p.secrets->entries["subsource:sub_2:url"], "https://sub.example/t?token=t2");
  EXPECT_EQ(p.secrets->entries["ruleset:rs_remote:url"], "https://rules.example/r.srs?token=rt");
  EXPECT_EQ(p.secrets->entries["node:n1:password"], "pw1");
  // Ends the program before another one opens the same folder, as in the first test.
  p.h.reset();
  p.h = std::make_unique<app::Headless>([&] {
    AppServices s = test_services(p.dir.path(), &p.log);
    s.secrets = p.secrets;
    return s;
  }());
  EXPECT_EQ(p.stores(), before) << "as the files hold them";

  // The rollback took a snapshot of everything first: rolling back to it is the restore again.
  const Snapshot pre = p.st().snapshot_store->list().at(0);
  EXPECT_EQ(pre.by.rfind("回滚到 v", 0), 0u) << pre.by;
  EXPECT_TRUE(snapshot_store::holds_stores(pre));
  ASSERT_TRUE(snapshot_rollback::rollback_snapshot(nullptr, p.st(), pre.id).ok());
  // Rolling back the rollback gives the restored state again, so its snapshot covers all nine
  // stores as well.
  EXPECT_EQ(p.stores(), restored);
}

// A template whose url carries a token: the snapshot before a restore names it by a reference to an
// entry of its own, so no file holds it, and the rollback brings the url back from that entry.
TEST(BackupBundle, TheSnapshotBeforeARestoreKeepsTemplateUrlsInEntriesOfItsOwn) {
  Program p;
  fill(p.st());
  const std::string url = "https://rules.example/ads.yaml?token=tt";
  // The url sits deep inside the template, in ruleLayers and importedRuleSets, so it has to be
  // found there and moved out to the credential store.
  ASSERT_TRUE(p.st().template_store
                  ->upsert(record<TemplateRecord>(
                      {{"id", "tpl_2"}, {"name", "Tok"}, {"mode", "m"},
                       {"ruleLayers", {{"importedRuleSets", Json::array({{{"name", "ads"}, {"url", url}}})}}}}))
                  .ok());
  const Json before = p.stores();
  ASSERT_TRUE(cloud_backup::parse_bundle(nullptr, p.st(), other_bundle()).ok());
  const std::string id = snapshot_before_restore(p.st());
  for (const char* file : {"snapshots.json", "templates.json"})
    EXPECT_EQ(read_file(p.dir / file).find("token=tt"), std::string::npos) << file;
  // Counts entries by the beginning of their name, since the ending after url: is not fixed here.
  // Each comparison adds 0 or 1, and exactly one entry must hold the full url.
  std::size_t own = 0;
  for (const auto& [account, value] : p.secrets->entries)
    own += account.starts_with("snapshot:" + id + ":template:tpl_2:url:") && value == url;
  EXPECT_EQ(own, 1u);

  // Gone from the store meanwhile, with its own entry: the snapshot's entry brings it back.
  EXPECT_TRUE(p.st().template_store->remove("tpl_2"));
  ASSERT_TRUE(snapshot_rollback::rollback_snapshot(nullptr, p.st(), id).ok());
  EXPECT_EQ(p.stores(), before);
  EXPECT_EQ(read_file(p.dir / "templates.json").find("token=tt"), std::string::npos);
  // Index 1 is tpl_2, after the tpl_1 that fill puts in. The file holds no token, yet the backup
  // must show the url in full, or another machine could not use it.
  EXPECT_EQ(p.stores()["templates"][1]["ruleLayers"]["importedRuleSets"][0]["url"], url) << "a backup carries the url";
}

// Damages one snapshot in four ways and checks that the rollback refuses before it touches
// anything: the stores stay as restored, and no snapshot of the present state is taken.
TEST(BackupBundle, ASnapshotThatCannotBePutBackChangesNothing) {
  Program p;
  fill(p.st());
  fill_more(p.st());
  ASSERT_TRUE(cloud_backup::parse_bundle(nullptr, p.st(), other_bundle()).ok());
  const std::string id = snapshot_before_restore(p.st());
  const Json restored = p.stores();
  const auto count = p.st().snapshot_store->list().size();
  // The last in the list is the oldest. The check after it makes sure that this is the snapshot
  // taken before the restore, because the loop overwrites the last entry.
  const Snapshot original = p.st().snapshot_store->list().back();
  ASSERT_EQ(original.id, id);
  const std::string own = "snapshot:" + id + ":subsource:sub_2:url";
  // If the snapshot had no such entry, erasing it in the first case would change nothing and the
  // case would test nothing.
  ASSERT_TRUE(p.secrets->entries.contains(own));
  struct Case {
    const char* what;
    // Two hooks: damage alters the snapshot record, and before runs while no program is open,
    // which suits changes to the secrets.
    std::function<void(Snapshot&)> damage;
    std::function<void()> before = nullptr;
    const char* error;
  } cases[] = {
      {"an entry of its own gone", [](Snapshot&) {}, [&] { p.secrets->entries.erase(own); },
       "无法读取该快照保存的配置，无法回滚: 快照保存的凭据已不存在: "},
      {"a template id that is no file name",
       [](Snapshot& s) { s.templates = util::JsonValue(Json::array({{{"id", "../t"}, {"name", "T"}, {"mode", "m"}}})); },
       nullptr, "无法读取该快照保存的配置，无法回滚: templates: "},
      {"a preset that does not read", [](Snapshot& s) { s.presets = util::JsonValue(Json::array({{{"id", 1}}})); },
       nullptr, "无法读取该快照保存的配置，无法回滚: 快照中的 presets 无法读取: "},
      {"ports that clash",
       [](Snapshot& s) {
         // Gives both ports the same number. Each value reads well alone, so only a check of the
         // settings as a whole can refuse them.
         Json settings = s.settings->get();
         settings["clashPort"] = settings["mixedPort"];
         s.settings = util::JsonValue(settings);
       },
       nullptr, "无法读取该快照保存的配置，无法回滚: settings: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case erases this entry; it is put back at the end of each round so that the later
    // cases fail for their own reason.
    const std::string kept = p.secrets->entries[own];
    // Starts from the undamaged copy each time, so the damages do not add up.
    Snapshot damaged = original;
    c.damage(damaged);
    // Written as a hand edit of snapshots.json would leave it, then read at the next start.
    auto list = p.st().snapshot_store->list();
    list.back() = damaged;
    // The program is closed before its file is rewritten, so it cannot write its own list over the
    // damaged one.
    p.h.reset();
    ASSERT_TRUE(util::store_file::write(p.dir / "snapshots.json", util::dump_pretty(util::rec::write(list))).ok());
    if (c.before) c.before();
    p.h = std::make_unique<app::Headless>([&] {
      AppServices s = test_services(p.dir.path(), &p.log);
      s.secrets = p.secrets;
      return s;
    }());
    auto r = snapshot_rollback::rollback_snapshot(nullptr, p.st(), id);
    ASSERT_FALSE(r.ok());
    // The message has to begin with the text of the case; what follows it, such as the name of an
    // entry, is left open.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_EQ(p.stores(), restored);
    EXPECT_EQ(p.st().snapshot_store->list().size(), count) << "no snapshot taken for a rollback refused";
    p.secrets->entries[own] = kept;
  }
}

// A program on a given folder with its secrets in the folder's file, as a real run keeps them.
struct FolderProgram {
  // No folder among the members: the caller owns it, so several programs can run on it one after
  // another.
  RecordingLogger log;
  std::unique_ptr<app::Headless> h;
  explicit FolderProgram(const std::filesystem::path& dir) {
    AppServices s = test_services(dir, &log);
    // Secrets go to a file because a child process is killed in the tests below. Entries held in
    // memory would die with it and could not be compared.
    s.secrets = std::make_shared<platform::FileSecretBackend>(dir, &log);
    h = std::make_unique<app::Headless>(std::move(s));
  }
  AppState& st() { return h->state(); }
  // The nine stores with the node secrets as the credential store gives them back.
  std::string stores() { return backup_bundle::build_bundle(st())["stores"].dump(); }
};

// After a start, every credential entry of a snapshot belongs to a listed snapshot with its body: a
// kill while one was being taken leaves none behind.
void expect_snapshot_entries_listed(const std::filesystem::path& dir, FolderProgram& p) {
  std::set<std::string> listed;
  // A snapshot counts as listed when it is in the list and its body file exists, so entries of a
  // snapshot without a body are reported too.
  for (const auto& s : p.st().snapshot_store->list())
    if (std::filesystem::exists(dir / "snapshots" / (s.id + ".json"))) listed.insert(s.id);
  // Reads the secrets through a backend of its own, so the answer comes from the file and not from
  // the program's memory.
  auto all = platform::FileSecretBackend(dir).load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  for (const auto& [account, value] : *all) {
    if (!account.starts_with("snapshot:")) continue;
    // The prefix "snapshot:" has 9 characters and the id runs up to the next colon. For
    // "snapshot:abc:subsource:sub_2:url" that colon is at 12, so 12 - 9 = 3 characters are taken:
    // abc.
    const std::string id = account.substr(9, account.find(':', 9) - 9);
    EXPECT_TRUE(listed.count(id)) << account << " outlived its snapshot";
  }
}

// First works out the stores before and after a full restore. Then it repeats the restore in a
// child process that is killed at the 1st, 2nd, 3rd counted write step and so on, starts again on
// the folder and accepts one of these two states, not a mixture.
TEST(BackupBundle, ARestoreKilledAtAnyWriteLeavesTheStoresAsTheyWereOrAsTheBackupHasThem) {
  Json bundle;
  {
    Program other;
    other.st().node_store->replace_all_nodes(record<std::vector<ProxyNode>>(Json::array(
        {{{"id", "n9"}, {"name", "restored"}, {"type", "trojan"}, {"server", "r.example"}, {"port", 443},
          {"password", "restored-pw"}, {"region", "JP"}}}))).value();
    ASSERT_TRUE(other.st().settings_store->update_json({{"mixedPort", 7333}}).ok());
    bundle = backup_bundle::build_bundle(other.st());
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
      ASSERT_TRUE(cloud_backup::parse_bundle(nullptr, p.st(), bundle).ok());
    }
    // Read by a new program, so this is the state a start finds in the files, just as it is read
    // in the trials.
    new_state = FolderProgram(dir.path()).stores();
  }
  ASSERT_NE(old_state, new_state);
  // The kept source's address survives its removal and return within the one change.
  EXPECT_NE(new_state.find("https://sub.example/s?token=t\""), std::string::npos) << new_state;
  EXPECT_EQ(new_state.find("token=t2"), std::string::npos) << new_state;
  int killed = 0;
  // 500 is an upper bound. The loop normally ends at the first number larger than the steps a
  // restore has, when the child finishes without being killed.
  for (int kill_at = 1; kill_at < 500; ++kill_at) {
    SCOPED_TRACE("killed at write step " + std::to_string(kill_at));
    // A new folder filled the same way for each trial, with the program closed before the fork, so
    // the child opens the folder alone.
    TempDir dir;
    {
      FolderProgram p(dir.path());
      fill(p.st());
      p.st().sub_source_store->upsert_source(
          record<SubSource>({{"id", "sub_2"}, {"name", "T"}, {"url", "https://sub.example/t?token=t2"}}));
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips exit handlers and the destructors of objects
    // copied from the parent, the temporary folder's among them.
    if (child == 0) {
      auto steps = std::make_shared<std::atomic<int>>(0);
      // Set in the child after the fork, so the parent's writes are not counted, and before the
      // program starts, so the steps of its start count too.
      util::store_file::set_step_hook_for_testing([steps, kill_at](const std::filesystem::path&, util::store_file::Step st) {
        // Syncing a file and having renamed it are the steps counted; at the others the hook does
        // nothing.
        if (st != util::store_file::Step::sync_file && st != util::store_file::Step::renamed) return 0;
        // With kill_at 3, the third counted step ends the process. SIGKILL cannot be caught, so no
        // destructor or clean-up gets to tidy the files, much as in a real crash.
        if (++*steps == kill_at) ::raise(SIGKILL);
        return 0;
      });
      {
        FolderProgram p(dir.path());
        (void)cloud_backup::parse_bundle(nullptr, p.st(), bundle);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    // Two ends are allowed: killed by this signal, or exit code 0. A crash of another kind must
    // not pass for a planned kill.
    ASSERT_TRUE(was_killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    // This start is where an interrupted restore is completed or undone; the comparison follows
    // it.
    FolderProgram after(dir.path());
    expect_snapshot_entries_listed(dir.path(), after);
    const std::string now = after.stores();
    if (now != old_state && now != new_state) {
      // Parsed to say for each store whether it is old, new or neither, which shows where the
      // restore was cut in two.
      const Json n = Json::parse(now), o = Json::parse(old_state), w = Json::parse(new_state);
      for (auto it = n.begin(); it != n.end(); ++it)
        ADD_FAILURE() << it.key() << (o[it.key()] == *it ? " old" : w[it.key()] == *it ? " new" : " neither: " + it->dump());
    }
    // Comes after the checks, so the run that went through unharmed is checked as well.
    if (!was_killed) break;
    ++killed;
    if (::testing::Test::HasFailure()) break;
  }
  // Guards against a loop that ends at once, for instance if the hook were no longer called, and
  // would then pass without testing anything.
  EXPECT_GT(killed, 3) << "the trials reached the writes";
}

// The rollback of the snapshot before a restore, killed at every write: the next start finds the
// stores as the restore left them or as they were before it, and the rollback can still be done.
TEST(BackupBundle, ARollbackKilledAtAnyWriteLeavesTheStoresRestoredOrRolledBack) {
  const Json bundle = other_bundle();
  // Fills a folder, notes the stores and runs the restore on it. It returns the state before the
  // restore, which is what a rollback has to reach.
  auto seed = [&](const std::filesystem::path& dir) {
    FolderProgram p(dir);
    fill(p.st());
    fill_more(p.st());
    const std::string original = p.stores();
    EXPECT_TRUE(cloud_backup::parse_bundle(nullptr, p.st(), bundle).ok());
    return original;
  };
  // Finds the snapshot by its label each time. That also works after a killed attempt, when the
  // rollback's own snapshot may already stand in front of it.
  auto roll_back = [](FolderProgram& p) {
    return snapshot_rollback::rollback_snapshot(nullptr, p.st(), snapshot_before_restore(p.st()));
  };
  std::string restored, rolled_back;
  {
    TempDir dir;
    const std::string original = seed(dir.path());
    // Both reference states are read by new programs from the files, so the trials compare like
    // with like.
    restored = FolderProgram(dir.path()).stores();
    {
      FolderProgram p(dir.path());
      auto r = roll_back(p);
      ASSERT_TRUE(r.ok()) << r.error();
    }
    rolled_back = FolderProgram(dir.path()).stores();
    // Ties the two together: a rollback that is left alone gives exactly the stores from before
    // the restore. The trials may then accept this state.
    ASSERT_EQ(rolled_back, original);
  }
  ASSERT_NE(restored, rolled_back);
  int killed = 0;
  // The same scheme as for the restore, with the rollback as the work that is cut off.
  for (int kill_at = 1; kill_at < 500; ++kill_at) {
    SCOPED_TRACE("killed at write step " + std::to_string(kill_at));
    TempDir dir;
    (void)seed(dir.path());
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
        (void)roll_back(p);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(was_killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    // The child drew its ids from its copy of this process's pool of random bytes: past them, so the
    // snapshot the rollback takes here is not one the child already listed.
    for (int i = 0; i < 256; ++i) (void)util::new_uuid_v4();
    {
      FolderProgram p(dir.path());
      const std::string now = p.stores();
      // A killed rollback may end on either side but not between, so a mixture is reported store
      // by store.
      if (now != restored && now != rolled_back) {
        const Json n = Json::parse(now), o = Json::parse(restored), w = Json::parse(rolled_back);
        for (auto it = n.begin(); it != n.end(); ++it)
          ADD_FAILURE() << it.key() << (o[it.key()] == *it ? " restored" : w[it.key()] == *it ? " rolled back" : " neither: " + it->dump());
      }
      // After a start the journal of the interrupted batch must be gone; one left behind would
      // still be waiting to be dealt with.
      EXPECT_FALSE(std::filesystem::exists(dir / util::store_file::kBatchJournal));
      expect_snapshot_entries_listed(dir.path(), p);
      // What the kill cut off can be done again, its secrets still there.
      auto again = roll_back(p);
      // The second attempt must work from both end states, so a rollback already done can be
      // repeated and reaches the same stores.
      ASSERT_TRUE(again.ok()) << again.error();
      EXPECT_EQ(p.stores(), rolled_back);
    }
    if (!was_killed) break;
    ++killed;
    if (::testing::Test::HasFailure()) break;
  }
  // As above, more than three kills show that the trials got into the middle of the writes.
  EXPECT_GT(killed, 3) << "the trials reached the writes";
}

}  // namespace
}  // namespace zephlin::test
