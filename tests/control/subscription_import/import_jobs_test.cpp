// The import jobs on a body already downloaded: what a first fetch, a later fetch of the same source,
// an update, a one-off URL import and a pasted text leave in the stores, and what an empty answer
// keeps.
#include "control/subscription_import/import_jobs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "control/subscription_import/import_report.hpp"
#include "control/profiles/profiles.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/test_services.hpp"

namespace zephlin {
namespace {

using util::Json;

// A and B here against B and C in the next list: a fetch of the second after the first drops A,
// keeps B and adds C, so one node is added while two are stored.
constexpr const char* kTwo = "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\n";
constexpr const char* kOneOfThem = "trojan://pw@b.example:443#B\ntrojan://pw@c.example:443#C\n";

class ImportJobsTest : public ::testing::Test {
 protected:
  ImportJobsTest() { open(); }
  // Doubles as a restart: the folder, the log and the credentials stay while the state is built
  // anew, so what a test reads after a second call was loaded again and not left in memory.
  void open() {
    // The old state goes before its successor opens the same folder; without this, make_unique
    // would finish the new one while the old one still lived.
    state.reset();
    AppServices s = test::test_services(dir.path(), &log);
    s.secrets = secrets;  // the credentials outlive a restart
    state = std::make_unique<AppState>(std::move(s));
  }
  AppState& st() { return *state; }
  // "name@server#importId|source" of every stored node.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    for (const auto& n : st().node_store->list_nodes())
      out.push_back(n.name + "@" + n.server + "#" + n.importId.value_or("-") + "|" + n.source.value_or("-"));
    return out;
  }
  // Sets no name, channel, period or plan. With the default url two calls address the same source,
  // so the second one is a later fetch; pass another url to get a new source.
  subscription_import::SourceFetchOutcome fetch(std::string_view body, std::string url = "https://sub.example/a") {
    subscription_import::SourceFetchRequest rq;
    rq.url = std::move(url);
    rq.label = "Provider";
    rq.kind = "subscription";
    return subscription_import::apply_source_fetch(nullptr, st(), body, rq).value();
  }

  // Members are destroyed in reverse order: the state goes first, while the logger it was given by
  // pointer and the folder it works in still exist.
  test::TempDir dir;
  test::RecordingLogger log;
  std::shared_ptr<test::FakeSecretBackend> secrets = std::make_shared<test::FakeSecretBackend>();
  std::unique_ptr<AppState> state;
};

TEST_F(ImportJobsTest, AFirstFetchStoresTheNodesTheSourceAndTheReport) {
  auto out = fetch(kTwo);
  EXPECT_EQ(out.node_count, 2u);
  EXPECT_EQ(out.taken.added, 2u);
  EXPECT_EQ(out.taken.stored, 2u);
  const std::string id = out.source.id;
  // The id is made during the import, so only its prefix can be checked; the expected node texts
  // are then built from the id itself. The ASSERT stops here when the form is wrong.
  ASSERT_TRUE(id.starts_with("sub_")) << id;
  EXPECT_EQ(stored(), (std::vector<std::string>{"A@a.example#" + id + "|Provider", "B@b.example#" + id + "|Provider"}));
  // The answer shows the nodes as parsed, before the import stamped them.
  const Json shown = Json::parse(out.nodes_text);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_FALSE(shown[0].contains("importId"));

  // A copy, not a reference into the store: it is compared again after open() has destroyed the
  // store it came from.
  const SubSource s = *st().sub_source_store->get_source(id);
  // The request gave no name, so the source is named by its kind.
  EXPECT_EQ(s.name, "subscription");
  EXPECT_EQ(s.sourceType, "subscription");
  EXPECT_EQ(s.autoUpdate, "off");
  EXPECT_EQ(s.updateChannel, "direct");
  EXPECT_EQ(s.nodeCount, 2u);
  EXPECT_EQ(s.lastStatus, "ok");
  EXPECT_FALSE(s.planInfo.has_value());

  // Listed before the change, so rolling back to it undoes the import.
  const auto snaps = st().snapshot_store->list();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].by, "订阅更新 · +2 出口 · Provider");
  // The body is the node list as it was before the fetch, here with nothing in it, though the
  // title of the snapshot already counts the two nodes to come.
  EXPECT_TRUE(st().snapshot_store->load_body(snaps[0].id).empty());

  auto report = subscription_import::last_migration_report(st().settings_store->typed());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->source, "Provider");
  EXPECT_EQ(report->imported, 2u);
  // Equal to the imported count only because the list held nothing before. Kept counts the whole
  // list, as the test of pasted text shows with 6.
  EXPECT_EQ(report->kept, 2u);

  // All of it is on disk.
  open();
  EXPECT_EQ(stored().size(), 2u);
  // Compares the whole record, so a field that is not written to disk or not read back fails here
  // even when no line above names it.
  EXPECT_EQ(st().sub_source_store->get_source(id), s);
}

TEST_F(ImportJobsTest, TheRequestsChoicesAreKeptOnlyWhenValid) {
  // The period is raw JSON and not a string, so that a case can also send a value of the wrong
  // type.
  struct Case {
    std::optional<std::string> name, channel;
    Json period;
    std::string want_name, want_channel, want_period;
  };
  // All three choices are valid in the first row and kept. The second has a blank name and unknown
  // words, the third no name or channel and the number 12 as period: both end at the kind as name,
  // "direct" and "off".
  const Case cases[] = {
      {"Mine", "proxy", "6h", "Mine", "proxy", "6h"},
      {"  ", "sideways", "hourly", "subscription", "direct", "off"},
      {std::nullopt, std::nullopt, 12, "subscription", "direct", "off"},
  };
  int i = 0;
  for (const auto& c : cases) {
    subscription_import::SourceFetchRequest rq;
    // A new address for each case makes each one a first fetch. On a shared address the second
    // case would meet the choices stored by the first, which a source keeps.
    rq.url = "https://sub.example/" + std::to_string(i++);
    rq.label = "L";
    rq.kind = "subscription";
    rq.name = c.name;
    rq.update_channel = c.channel;
    rq.auto_update = util::JsonValue(c.period);
    // With the text not asked for, the answer leaves it empty; the nodes are imported all the
    // same.
    rq.nodes_text = false;
    auto out = subscription_import::apply_source_fetch(nullptr, st(), kTwo, rq).value();
    EXPECT_EQ(out.source.name, c.want_name);
    EXPECT_EQ(out.source.updateChannel, c.want_channel);
    EXPECT_EQ(out.source.autoUpdate, c.want_period);
    EXPECT_TRUE(out.nodes_text.empty());
  }
}

TEST_F(ImportJobsTest, AgainTheSourcesNodesBecomeWhatItServesNow) {
  subscription_import::SourceFetchRequest rq;
  rq.url = "https://sub.example/a";
  rq.label = "Provider";
  rq.kind = "subscription";
  rq.name = "Named";
  rq.auto_update = util::JsonValue(Json("24h"));
  const auto first = subscription_import::apply_source_fetch(nullptr, st(), kTwo, rq).value();
  const std::string id = first.source.id;
  // A node without importId stands for one the user added by hand. It comes after A and B, and the
  // fetch below must not take it for a node the source stopped serving.
  ASSERT_TRUE(st().node_store->append_nodes({ProxyNode{.id = "own", .name = "Own", .type = "socks", .server = "o.example", .port = 1}}).ok());
  // Selects the first node in the list, which is A, the one the next fetch drops; only so can the
  // test see the selection being cleared.
  ASSERT_TRUE(st().settings_store->update_json(Json{{"selectedNodeId", st().node_store->list_nodes()[0].id}}).ok());

  // The next fetch without choices keeps those of the source, and drops the node it stopped serving
  // with what named it; nodes of no source stay.
  auto again = fetch(kOneOfThem);
  EXPECT_EQ(again.source.id, id);
  EXPECT_EQ(again.source.name, "Named");
  EXPECT_EQ(again.source.autoUpdate, "24h");
  EXPECT_EQ(again.source.createdAt, first.source.createdAt);
  // B is served both times and is not counted as added; C is the one new node. Stored counts B and
  // C, the nodes of this source, and leaves out the user's own.
  EXPECT_EQ(again.taken.added, 1u);
  EXPECT_EQ(again.taken.stored, 2u);
  // The order shows how the list is merged: B keeps its place, the own node stays behind it and C
  // is appended at the end.
  EXPECT_EQ(stored(), (std::vector<std::string>{"B@b.example#" + id + "|Provider", "Own@o.example#-|-",
                                                "C@c.example#" + id + "|Provider"}));
  EXPECT_TRUE(st().settings_store->get()["selectedNodeId"].is_null());
  // The snapshot before holds the list with the node now gone.
  EXPECT_EQ(st().snapshot_store->load_body(st().snapshot_store->list().front().id).size(), 3u);

  // An answer without a node changes no node and keeps the count, saying why.
  for (const char* empty : {"", "not a subscription at all"}) {
    SCOPED_TRACE(empty);
    // Both bodies yield no node. The outcome then reports 0 found, while the list still holds B,
    // Own and C and the source still counts its 2.
    auto none = fetch(empty);
    EXPECT_EQ(none.node_count, 0u);
    EXPECT_EQ(stored().size(), 3u);
    EXPECT_EQ(none.source.nodeCount, 2u);
    ASSERT_TRUE(none.source.lastStatus);
    EXPECT_TRUE(none.source.lastStatus->starts_with("error: 订阅内容中没有可用节点")) << *none.source.lastStatus;
    EXPECT_TRUE(none.source.lastStatus->ends_with("已保留原有节点"));
  }
}

TEST_F(ImportJobsTest, AnUpdateWritesIntoTheSourceAsItIsNowAndNothingForOneGone) {
  const std::string id = fetch(kTwo).source.id;
  // Plays an edit made between the start of a download and its end. The update is given only the
  // id, so it must read the record again; writing back an older copy would undo the new name.
  SubSource edited = *st().sub_source_store->get_source(id);
  edited.name = "Renamed meanwhile";
  st().sub_source_store->upsert_source(edited);

  auto plan = subscription_import::plan_info_of("upload=1; download=2; total=3");
  ASSERT_TRUE(plan);
  // The label passed in carries a user part and a key. It reaches the node's source and the
  // snapshot title, both of which are stored, so it must be shortened first.
  auto u = subscription_import::apply_source_update(st(), kOneOfThem, "https://tok@sub.example/a?key=k", id, plan).value();
  ASSERT_TRUE(u.source);
  EXPECT_EQ(u.source->name, "Renamed meanwhile");
  EXPECT_EQ(u.source->nodeCount, 2u);
  EXPECT_EQ(u.source->planInfo, plan);
  // A source named by an address with a secret labels its nodes by host alone; the kept node takes
  // the label as served now.
  EXPECT_EQ(stored(), (std::vector<std::string>{"B@b.example#" + id + "|sub.example", "C@c.example#" + id + "|sub.example"}));
  // The title says +2 though only C is new to the list: B, which was kept, is counted too.
  EXPECT_EQ(st().snapshot_store->list().front().by, "订阅更新 · +2 出口 · sub.example");

  st().sub_source_store->remove_source(id);
  const auto before = stored();
  // The body has a good node, so it is the missing source that keeps D out. The call still
  // succeeds, with no source in its outcome, and it does not create the record again.
  auto gone = subscription_import::apply_source_update(st(), "trojan://pw@d.example:443#D\n", "X", id, std::nullopt).value();
  EXPECT_FALSE(gone.source);
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(st().sub_source_store->get_source(id));
}

TEST_F(ImportJobsTest, OneOffUrlImportAndPastedText) {
  auto u = subscription_import::apply_url_import(st(), kTwo, "https://sub.example/u", "Once", std::nullopt, false).value();
  EXPECT_EQ(u.node_count, 2u);
  EXPECT_EQ(u.source.name, "Once");
  EXPECT_EQ(u.source.sourceType, "subscription");
  EXPECT_TRUE(st().snapshot_store->list().empty());  // a new source: nothing of it to undo
  // Again: now the source is known, so its list before is kept in a snapshot.
  auto again = subscription_import::apply_url_import(st(), kOneOfThem, "https://sub.example/u", "Once", std::nullopt, false).value();
  EXPECT_EQ(again.source.id, u.source.id);
  // The second import replaces A and B by B and C instead of appending, since the same address
  // leads to the same source.
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_EQ(st().snapshot_store->list().size(), 1u);

  // Pasted text appends every node as parsed, without a source, duplicates included.
  subscription_import::apply_text_import(st(), kTwo, "pasted", false).value();
  subscription_import::apply_text_import(st(), kTwo, "pasted", false).value();
  const auto nodes = st().node_store->list_nodes();
  // Two nodes from the address and two from each paste: 2 + 2 + 2 = 6. B is there three times,
  // since pasted text is not matched against the list.
  ASSERT_EQ(nodes.size(), 6u);
  // Equal node texts still get ids of their own; a set smaller than 6 would mean that two nodes
  // share one.
  std::set<std::string> node_ids;
  for (const auto& n : nodes) node_ids.insert(n.id);
  EXPECT_EQ(node_ids.size(), 6u);
  EXPECT_FALSE(nodes[5].importId.has_value());
  // The one source is that of the address; neither paste made a record.
  EXPECT_EQ(st().sub_source_store->list_sources().size(), 1u);
  EXPECT_EQ(subscription_import::last_migration_report(st().settings_store->typed())->kept, 6u);
}

TEST_F(ImportJobsTest, TheExitPoolFollowsAFetchButNotABackgroundUpdate) {
  // Only the pool strategy is taken from the built-in ones. It has to be stored before the first
  // fetch, and pool_size reads it without checking that it exists.
  for (const auto& s : profiles::builtin_strategies({}, "t"))
    if (s.id == profiles::kPoolId) st().strategy_store->upsert(s);
  auto pool_size = [&] { return st().strategy_store->get(profiles::kPoolId)->members.size(); };
  const std::string id = fetch(kTwo).source.id;
  EXPECT_EQ(pool_size(), 3u);  // two exits and "direct"
  (void)subscription_import::apply_source_update(st(), std::string(kTwo) + "trojan://pw@e.example:443#E\n", "P", id,
                                                 std::nullopt, false).value();
  // The third node reached the list but not the pool. Had the pool followed, it would hold three
  // exits and "direct", so 4 members.
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_EQ(pool_size(), 3u);
}

TEST(SourceLabel, AnAddressWithASecretShowsItsHostAlone) {
  struct Case {
    const char* name;
    const char* label;
  };
  // A query or a user part cuts an address down to its host, with the port if it has one; a plain
  // path stays whole. An address with a secret but no host gets the fixed word, since showing the
  // text would show the secret.
  const Case cases[] = {
      {"My provider", "My provider"},
      {"https://sub.example/plain/path", "https://sub.example/plain/path"},
      {"https://sub.example/api?token=abc", "sub.example"},
      {" https://user:pw@sub.example:8443/x ", "sub.example:8443"},
      {"https://?token=abc", "订阅"},
      {"a ? b", "a ? b"},  // no address
  };
  for (const auto& c : cases) EXPECT_EQ(subscription_import::source_label(c.name), c.label) << c.name;
}

TEST(PlanInfo, OnlyAHeaderThatReads) {
  EXPECT_FALSE(subscription_import::plan_info_of(""));
  auto info = subscription_import::plan_info_of("upload=1024; download=2048; total=10737418240; expire=1893456000");
  ASSERT_TRUE(info);
  // Sizes are divided by 1024 at each step: 10737418240 is 10 × 1024³, hence "10.0 GB".
  EXPECT_EQ(info->get()["total"], "10.0 GB");
}

TEST(MigrationReport, AReportNotOfItsFormIsNone) {
  EXPECT_FALSE(subscription_import::last_migration_report(settings_store::Settings{}));
  // Puts the report into otherwise empty settings. The two calls below differ in "kept" and in one
  // warning; the first shows that a report lacking a field is refused whole and not filled with a
  // default.
  auto stored = [](const char* report) { return settings_store::typed(Json{{"lastMigration", Json::parse(report)}}); };
  EXPECT_FALSE(subscription_import::last_migration_report(
      stored(R"({"at":"t","source":"s","format":"f","imported":1,"warnings":[]})")));  // "kept" missing
  auto r = subscription_import::last_migration_report(
      stored(R"({"at":"t","source":"s","format":"f","imported":1,"warnings":["w"],"kept":3})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->warnings, std::vector<std::string>{"w"});
  EXPECT_EQ(r->kept, 3u);
}

}  // namespace
}  // namespace zephlin
