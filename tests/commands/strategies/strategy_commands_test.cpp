/*
 * Covers storing, listing, summarising, ordering and deleting strategies, choosing the current one
 * and picking a member inside one. Tests store strategies by command over three imported nodes,
 * then check the answers, the strategy and rule-set stores, the settings and in places the
 * generated configuration. A loopback HTTP server plays the kernel API; its port is written to the
 * settings before a test body runs, so a switch made by a command arrives there and can be
 * inspected. While disconnected, a strategy pick is only recorded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <httplib.h>

#include <mutex>
#include <regex>

#include "commands/node_commands_fixture.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_engine/strategy_engine.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "support/loopback_http_server.hpp"

namespace zephlin::test {
namespace {

using Json = util::Json;

// A kernel API that records what reaches it and answers with `status`.
class FakeKernelApi {
 public:
  // The handler runs on a thread of the HTTP server, so it takes the same lock as requests().
  FakeKernelApi()
      : server_([this](httplib::Server& s) {
          s.Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            // The target is kept as it was sent, still percent-encoded, so a test can check how a
            // group name was encoded.
            seen.push_back({req.target, req.body, req.get_header_value("Authorization")});
            res.status = status;
            // A refusal carries a body because the error texts checked below quote it.
            if (status >= 300) res.set_content(R"({"message":"nope"})", "application/json");
          });
        }) {}
  int port() const { return server_.port(); }
  struct Request {
    std::string target, body, auth;
  };
  // Returns a copy made under the lock, so a test can go through it while the server is still
  // running.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return seen;
  }
  // Read at each request, so a test sets it before the command that should be refused.
  int status = 204;

 private:
  std::mutex mu_;
  std::vector<Request> seen;
  // Declared last: its handler uses the lock and the list, so both must be built before the server
  // starts and destroyed after it stops.
  test::LoopbackHttpServer server_;
};

class StrategyCommandsTest : public NodeCommandsTest {
 protected:
  // Runs before each test body. The ids n1 to n3 go into strategies and settings, while the names
  // are what the kernel API and the configuration use.
  StrategyCommandsTest() {
    ok("import_nodes", {{"nodes", Json::array({node("n1", "香港 01"), node("n2", "日本 02"), node("n3", "美国 03")})}});
    // The fake API is a member, so it is already built when its port is read here.
    set_setting("clashPort", kernel.port());
  }

  // Builds a selector without members. Keys in extra replace these defaults or add to them, so a
  // test states only what matters to it.
  Json strategy(const std::string& id, const std::string& name, Json extra = Json::object()) {
    Json s = {{"id", id}, {"name", name}, {"kind", "selector"}, {"members", Json::array()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
    return s;
  }
  // Stores through the command, so its stamping and merging apply, and returns the id, which the
  // command makes up when the one sent is empty.
  std::string put(Json s) { return ok("update_strategy", {{"strategy", std::move(s)}})["id"].get<std::string>(); }
  // Only for an id that is stored, since the lookup's result is dereferenced at once. It returns a
  // copy, so call it again after a change.
  Strategy stored(const std::string& id) { return *st().strategy_store->get(id); }
  Json settings() { return st().settings_store->get(); }

  FakeKernelApi kernel;
};

TEST_F(StrategyCommandsTest, ListShowsResolvedNodesAndGroupKind) {
  // The mode given here, urltest, is what the list shows as the group kind of a strategy that
  // targets this pool.
  EXPECT_TRUE(st().ruleset_store->upsert_preset(OutboundPresetEntry{"preset_1", "Pool", "urltest", {"n3"}, {}, {}, false, "t", {}}).ok());
  // The same exit is given twice and the sent count is 99. The list counts what the members
  // resolve to, n2 once, and answers 1.
  put(strategy("s1", "One",
               {{"members", Json::array({{{"type", "exit"}, {"ref", "n2"}}, {{"type", "exit"}, {"ref", "n2"}}})},
                {"nodeCount", 99}}));
  // This one has no members, so its node n3 and its group kind come from the pool named in target.
  put(strategy("s2", "Two", {{"target", "Pool"}}));
  const Json list = ok("get_strategies")["strategies"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["nodeCount"], 1);
  EXPECT_EQ(list[0]["nodes"][0]["id"], "n2");
  EXPECT_TRUE(list[0]["groupKind"].is_null());
  EXPECT_EQ(list[1]["nodes"][0]["name"], "美国 03");
  EXPECT_EQ(list[1]["groupKind"], "urltest");
  EXPECT_EQ(list[1]["name"], "Two");
}

TEST_F(StrategyCommandsTest, NestedNamesFollowTheRoutingStrategy) {
  // A name held by a direct/block strategy passes to a later one; any other keeps its first holder.
  put(strategy("r", "Same", {{"behavior", "route"}, {"members", Json::array({{{"type", "exit"}, {"ref", "n1"}}})}}));
  put(strategy("r2", "Same", {{"members", Json::array({{{"type", "exit"}, {"ref", "n2"}}})}}));
  put(strategy("b", "Blocky", {{"behavior", "block"}, {"members", Json::array({{{"type", "exit"}, {"ref", "n1"}}})}}));
  put(strategy("b2", "Blocky", {{"members", Json::array({{{"type", "exit"}, {"ref", "n3"}}})}}));
  put(strategy("top", "Top",
               {{"members", Json::array({{{"type", "strategy"}, {"ref", "Same"}}, {{"type", "strategy"}, {"ref", "Blocky"}}})}}));
  const Json list = ok("get_strategies")["strategies"];
  std::vector<std::string> ids;
  // Top is the fifth strategy stored, so it is at index 4. Same still means r, which routes and
  // came first, and gives n1. Blocky has passed from b, which blocks, to b2, and gives n3. If the
  // first holder kept both names, n3 would be absent.
  for (const auto& n : list[4]["nodes"]) ids.push_back(n["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n3"}));

  // The view names the same resolved nodes by id only, and carries no node records; where they are its
  // exit members in order, the members name them and the ids are left out.
  const Json view = ok("get_strategies_view")["strategies"];
  // The loop below reads view[i] for each i in list, so the sizes must agree first.
  ASSERT_EQ(view.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::vector<std::string> whole, named;
    for (const auto& n : list[i]["nodes"]) whole.push_back(n["id"]);
    // Rebuilds the ids the way a reader of the view has to: from memberNodeIds where it is
    // present, otherwise from the refs of the members in their order.
    if (view[i].contains("memberNodeIds"))
      for (const auto& id : view[i]["memberNodeIds"]) named.push_back(id);
    else
      for (const auto& m : view[i]["members"]) named.push_back(m["ref"]);
    EXPECT_EQ(named, whole) << i;
    EXPECT_EQ(view[i]["nodes"], Json::array()) << i;
    EXPECT_EQ(view[i]["nodeCount"], list[i]["nodeCount"]) << i;
  }
  // Resolved through other strategies, or blocked: the ids are given.
  EXPECT_TRUE(view[4].contains("memberNodeIds"));
  // The first strategy has the single exit member n1 and resolves to just that, so its members
  // already name its nodes.
  EXPECT_FALSE(view[0].contains("memberNodeIds"));
}

TEST_F(StrategyCommandsTest, SummariesCountWhatTheViewResolvesAndNameTheShownNode) {
  const auto exits = [](std::vector<std::string> ids) {
    Json out = Json::array();
    for (auto& id : ids) out.push_back({{"type", "exit"}, {"ref", id}});
    return out;
  };
  put(strategy("all", "All", {{"members", exits({"n1", "n2", "n3"})}, {"note", "kept"}}));
  put(strategy("picked", "Picked", {{"members", exits({"n1", "n3"})}, {"selectedMemberId", "n3"}}));
  // A pick that is no longer among what the strategy resolves to names no node.
  put(strategy("stale", "Stale", {{"members", exits({"n2"})}, {"selectedMemberId", "n3"}}));
  // One member that resolves to two nodes, so the member count and the node count come apart: 1
  // and 2.
  put(strategy("nested", "Nested", {{"members", Json::array({{{"type", "strategy"}, {"ref", "Picked"}}})}}));
  put(strategy("empty", "Empty"));
  // Given in the other order than the members of Picked, n1 and n3, which must match all the same:
  // the nodes are compared, not their order.
  set_setting("strategyGroup", Json::array({"n3", "n1"}));
  set_setting("selectedNodeId", "n2");

  const Json summary = ok("get_strategy_summaries");
  const Json view = ok("get_strategies_view")["strategies"];
  const Json list = summary["strategies"];
  // Summaries, view entries and the cases below are paired by index, so all of them follow the
  // order of storing.
  ASSERT_EQ(list.size(), view.size());
  EXPECT_EQ(summary["nodeCount"], 3);
  EXPECT_EQ(summary["node"]["id"], "n2");
  EXPECT_EQ(summary["node"]["name"], "日本 02");
  // No pool is the default yet; the key appears once one is chosen further down.
  EXPECT_FALSE(summary.contains("defaultPool"));
  struct Case {
    const char* id;
    std::size_t members, nodes;
    const char* shown;  // "" for none
    bool group_match;
  };
  // The shown node is the strategy's pick if it is among the resolved nodes, or the first of them
  // if there is no pick. It is none when the pick is stale or nothing resolves. Nested has no pick
  // of its own and so shows n1, not the n3 picked inside Picked.
  const Case cases[] = {{"all", 3, 3, "n1", false},
                        {"picked", 2, 2, "n3", true},
                        {"stale", 1, 1, "", false},
                        {"nested", 1, 2, "n1", true},
                        {"empty", 0, 0, "", false}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Json& s = list[i];
    EXPECT_EQ(s["id"], c.id);
    EXPECT_FALSE(s.contains("members")) << c.id;
    EXPECT_EQ(s["memberCount"], c.members) << c.id;
    EXPECT_EQ(s["nodeCount"], c.nodes) << c.id;
    EXPECT_EQ(s["nodeCount"], view[i]["nodeCount"]) << c.id;
    // With no node to show, the key is absent rather than null, so its presence is tested before
    // the id is read.
    EXPECT_EQ(s.contains("shownNode") ? s["shownNode"]["id"].get<std::string>() : "", c.shown) << c.id;
    EXPECT_EQ(s["groupMatch"], c.group_match) << c.id;
    EXPECT_EQ(s["kind"], "selector") << c.id;
  }
  EXPECT_EQ(list[0]["note"], "kept");
  EXPECT_EQ(list[1]["shownNode"]["server"], "n3.example");

  // Every node as the group: only a strategy over every node matches. The default pool counts the
  // stored nodes it names, and names its pick among them.
  set_setting("strategyGroup", "all");
  set_setting("selectedNodeId", "gone");
  // Three ids are named but no node has the id gone, so the pool counts 2, with the pick n2 among
  // them.
  EXPECT_TRUE(st().ruleset_store->upsert_preset(OutboundPresetEntry{"pool", "Pool", "select", {"n3", "gone", "n2"}, "n2", {}, false, "t", {}}).ok());
  set_setting("defaultPresetId", "pool");
  const Json again = ok("get_strategy_summaries");
  EXPECT_EQ(again["strategies"][0]["groupMatch"], true);
  EXPECT_EQ(again["strategies"][1]["groupMatch"], false);
  EXPECT_EQ(again["node"]["id"], "n1") << "a selected node that is gone: the first node";
  const Json& pool = again["defaultPool"];
  EXPECT_EQ(pool["id"], "pool");
  EXPECT_EQ(pool["name"], "Pool");
  EXPECT_EQ(pool["mode"], "select");
  EXPECT_EQ(pool["selectedNodeId"], "n2");
  EXPECT_EQ(pool["nodeCount"], 2);
  EXPECT_EQ(pool["node"]["name"], "日本 02");
  // A pool without a pick names the settings' node where it holds it.
  EXPECT_TRUE(st().ruleset_store->upsert_preset(OutboundPresetEntry{"pool", "Pool", "select", {"n3", "n2"}, {}, {}, false, "t", {}}).ok());
  set_setting("selectedNodeId", "n3");
  const Json unpicked = ok("get_strategy_summaries")["defaultPool"];
  // A pool without a pick may leave the key out or give null; both are accepted.
  EXPECT_FALSE(unpicked.contains("selectedNodeId") && unpicked["selectedNodeId"].is_string());
  EXPECT_EQ(unpicked["node"]["id"], "n3");
}

TEST_F(StrategyCommandsTest, UpdateStampsNewStrategiesAndMergesStoredOnes) {
  const std::string id = put(strategy("", "New"));
  // An empty id is replaced by a random UUID of version 4: its third group starts with 4 and its
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  const Strategy s = stored(id);
  EXPECT_FALSE(s.createdAt.empty());
  // A new strategy gets one stamp for both times, so they are equal.
  EXPECT_EQ(s.createdAt, s.updatedAt);

  // The strategy below names this source by id, so it is stored first.
  SubSource source;
  source.id = "sub_1";
  source.name = "Sub";
  source.url = "https://sub.example/x";
  st().sub_source_store->upsert_source(source);
  put(strategy("m", "Merged",
               {{"tag", "kernel-tag"}, {"sourceSubscriptionId", "sub_1"}, {"note", "keep me?"}, {"nodeCount", 3},
                {"createdAt", "2024-01-01T00:00:00+00:00"}, {"updatedAt", "2024-01-02T00:00:00+00:00"}}));
  // This second write leaves out the tag, the source, the count and createdAt, which are then kept
  // from the stored strategy. The note is left out too, but that one is cleared.
  put(strategy("m", "Merged", {{"updatedAt", "2024-02-02T00:00:00+00:00"}}));
  Strategy m = stored("m");
  EXPECT_EQ(m.tag, "kernel-tag");
  EXPECT_EQ(m.sourceSubscriptionId, "sub_1");
  EXPECT_EQ(m.nodeCount, 3u);
  EXPECT_FALSE(m.note) << "fields the front end owns follow what it sent";
  EXPECT_EQ(m.createdAt, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(m.updatedAt, "2024-02-02T00:00:00+00:00") << "a sent time stays";

  // An empty time counts as not sent, so the command stamps its own. A tag that is sent replaces
  // the stored one.
  put(strategy("m", "Merged", {{"updatedAt", ""}, {"tag", "other"}}));
  m = stored("m");
  EXPECT_NE(m.updatedAt, "2024-02-02T00:00:00+00:00");
  EXPECT_FALSE(m.updatedAt.empty());
  EXPECT_EQ(m.tag, "other");

  // The positional form reads too; other values are refused before anything is stored.
  EXPECT_EQ(ok("update_strategy", {{"strategy", Json::array({"p", "Positional", "urltest", Json::array()})}})["id"], "p");
  EXPECT_TRUE(err("update_strategy", {{"strategy", 5}})
                  .starts_with("invalid args `strategy` for command `update_strategy`: invalid type"));
  // The generated id, m and p make three; the refused value 5 added nothing.
  EXPECT_EQ(st().strategy_store->list().size(), 3u);
}

TEST_F(StrategyCommandsTest, RenameFollowsNameReferencesOnly) {
  // The node's id is the same text as the strategy's name, so a rename that ignored the type of a
  // member would change it.
  ok("import_nodes", {{"nodes", Json::array({node("A", "节点 A")})}});
  put(strategy("a", "A"));
  put(strategy("t", "Targets A", {{"target", "A"}, {"updatedAt", "old"}}));
  // Three members that look alike: a strategy by name, a strategy by id and a node by id. Only the
  // first follows the rename.
  put(strategy("m", "Members",
               {{"members", Json::array({{{"type", "strategy"}, {"ref", "A"}}, {{"type", "strategy"}, {"ref", "a"}},
                                         {{"type", "exit"}, {"ref", "A"}}})},
                {"updatedAt", "old"}}));
  // Points to the strategy by id and has the old name as its tag. Neither is a reference by name,
  // so this strategy keeps even its updatedAt.
  put(strategy("i", "By id", {{"targetStrategyId", "a"}, {"tag", "A"}, {"updatedAt", "old"}}));
  // The same id with a new name: this write is what renames A to B in the strategies that refer to
  // it.
  put(strategy("a", "B"));
  EXPECT_EQ(stored("t").target, "B");
  EXPECT_NE(stored("t").updatedAt, "old");
  const auto members = stored("m").members;
  EXPECT_EQ(members[0].ref, "B");
  EXPECT_EQ(members[1].ref, "a");
  EXPECT_EQ(members[2].ref, "A") << "node members are not names of strategies";
  EXPECT_NE(stored("m").updatedAt, "old");
  EXPECT_EQ(stored("i").tag, "A");
  EXPECT_EQ(stored("i").updatedAt, "old");

  // A stored name that was empty renames nothing.
  put(strategy("e", ""));
  // The target equals the old, empty name of e. If that counted as a reference, x would end up
  // targeting E.
  put(strategy("x", "X", {{"target", ""}, {"updatedAt", "old"}}));
  put(strategy("e", "E"));
  EXPECT_EQ(stored("x").target, "");
  EXPECT_EQ(stored("x").updatedAt, "old");
}

TEST_F(StrategyCommandsTest, DeleteAndReorder) {
  put(strategy("a", "A"));
  put(strategy("b", "B"));
  // An unknown id gives a successful answer with ok false and an error inside, not a command
  // error, hence ok() and not err().
  EXPECT_EQ(ok("delete_strategy", {{"id", "nope"}}), Json::parse(R"({"ok":false,"reloaded":false,"error":"策略不存在: nope"})"));
  // The list leaves out a, so it is refused and the order stays a, b.
  EXPECT_EQ(ok("reorder_strategies", {{"ids", {"b"}}}),
            Json::parse(R"({"ok":false,"reloaded":false,"error":"ids 必须列出每一个策略，共 2 个"})"));
  EXPECT_EQ(st().strategy_store->list()[0].id, "a");
  // The unknown id zzz is passed over, because each stored id is listed.
  EXPECT_EQ(ok("reorder_strategies", {{"ids", {"b", "zzz", "a"}}}), Json::parse(R"({"ok":true,"reloaded":false})"));
  EXPECT_EQ(st().strategy_store->list()[0].id, "b");
  EXPECT_EQ(ok("delete_strategy", {{"id", "a"}}), Json::parse(R"({"ok":true,"reloaded":false})"));
  EXPECT_EQ(st().strategy_store->list().size(), 1u);
}

TEST_F(StrategyCommandsTest, CurrentAndDefaultStrategyWriteTheSettings) {
  // Starts from a stored group and mode, so that clearing them can be seen once a current strategy
  // is set.
  set_setting("selectedNodeId", "n1");
  set_setting("strategyGroup", Json::array({"n1"}));
  set_setting("strategyMode", "urltest");
  put(strategy("x", "X"));
  put(strategy("s", "S",
               {{"kind", "fallback"},
                {"members", Json::array({{{"type", "exit"}, {"ref", "n3"}}, {{"type", "strategy"}, {"ref", "x"}},
                                         {{"type", "exit"}, {"ref", "n2"}}})}}));
  EXPECT_EQ(ok("set_current_strategy", {{"id", "nope"}}),
            Json::parse(R"({"ok":false,"reloaded":false,"error":"策略不存在: nope"})"));
  // A null memberId is no pick: the selected node stays n1 and the strategy records none.
  EXPECT_EQ(ok("set_current_strategy", {{"id", "s"}, {"memberId", nullptr}}), Json::parse(R"({"ok":true,"reloaded":false})"));
  // The strategy is stored by its id alone; its members are resolved when the configuration is made.
  Json s = settings();
  EXPECT_TRUE(s["strategyGroup"].is_null()) << s.dump();
  EXPECT_TRUE(s["strategyMode"].is_null());
  EXPECT_EQ(s["currentStrategyId"], "s");
  EXPECT_EQ(s["selectedNodeId"], "n1");
  EXPECT_FALSE(stored("s").selectedMemberId);
  // A given member goes to two places, the selected node in the settings and the strategy's own
  // pick.
  ok("set_current_strategy", {{"id", "s"}, {"memberId", "n2"}});
  EXPECT_EQ(settings()["selectedNodeId"], "n2");
  EXPECT_EQ(stored("s").selectedMemberId, "n2") << "its group starts on the chosen member";

  // The default strategy takes the place of the current one, so the current id is cleared. Without
  // a memberId the selected node stays n2.
  ok("set_default_strategy", {{"mode", "urltest"}});
  s = settings();
  EXPECT_EQ(s["strategyGroup"], "all") << "every node, named as such";
  EXPECT_EQ(s["strategyMode"], "urltest");
  EXPECT_TRUE(s["defaultPresetId"].is_null());
  EXPECT_TRUE(s["currentStrategyId"].is_null());
  EXPECT_EQ(s["selectedNodeId"], "n2");
  // The member becomes the selected node: a strategy's id is none.
  EXPECT_EQ(ok("set_default_strategy", {{"mode", "urltest"}, {"memberId", "x"}}),
            Json::parse(R"({"ok":false,"reloaded":false,"error":"memberId 指向不存在的节点: x"})"));
  EXPECT_EQ(settings()["selectedNodeId"], "n2");

  // A save that fails is the answer, never ok.
  const auto file = st().settings_store->path();
  // A directory under the settings file's name makes the save fail, also for a user whom file
  // permissions would not stop.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  const Json refused = ok("set_current_strategy", {{"id", "s"}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_NE(refused.value("error", "").find("保存设置失败"), std::string::npos) << refused.dump();
  EXPECT_EQ(ok("set_default_strategy", {{"mode", "urltest"}})["ok"], false);
  std::filesystem::remove(file);
}

// A current strategy over a large subscription: the settings hold its id, and the configuration made
// holds its one group over every node.
TEST_F(StrategyCommandsTest, AStrategyOverFiftyThousandNodesIsStoredAndGenerated) {
  constexpr std::size_t kNodes = 50000;
  std::vector<ProxyNode> nodes;
  nodes.reserve(kNodes);
  Json members = Json::array();
  for (std::size_t i = 0; i < kNodes; ++i) {
    ProxyNode n;
    n.id = "id-" + std::to_string(i);
    n.name = "节点 " + std::to_string(i);
    n.type = "trojan";
    n.password = "pw";
    n.server = "127.0.0.1";
    // Ports run from 1024 to 51023, so they fit in 16 bits and no two nodes share one.
    n.port = static_cast<std::uint16_t>(1024 + i % 50000);
    members.push_back({{"type", "exit"}, {"ref", n.id}});
    nodes.push_back(std::move(n));
  }
  // The list is moved into the store, which is why the members were collected in the same loop.
  ASSERT_TRUE(st().node_store->replace_all_nodes(std::move(nodes)).ok());
  put(strategy("big", "全部节点", {{"kind", "url-test"}, {"members", members}}));
  EXPECT_EQ(ok("set_current_strategy", {{"id", "big"}}), Json::parse(R"({"ok":true,"reloaded":false})"));
  // Fifty thousand ids of at least four characters take 200000 bytes or more, so a copy of them
  // would go far past this limit.
  EXPECT_LT(util::dump_compact(settings()).size(), 8192u) << "no node ids copied into the settings";

  const Json raw = ok("get_config_raw");
  ASSERT_TRUE(raw["config"].is_object()) << raw.value("error", "");
  const Json& config = raw["config"];
  EXPECT_EQ(config["route"]["final"], "全部节点");
  std::size_t groups = 0;
  // Groups are found by size and not by tag, so a second group over all the nodes would be counted
  // whatever its name.
  for (const auto& o : config["outbounds"])
    if (o.contains("outbounds") && o["outbounds"].size() == kNodes) {
      ++groups;
      EXPECT_EQ(o["tag"], "全部节点");
      EXPECT_EQ(o["type"], "urltest");
    }
  EXPECT_EQ(groups, 1u) << "one kernel group for the strategy";
}

TEST_F(StrategyCommandsTest, MemberPickWhileDisconnectedRecordsWithoutARequest) {
  EXPECT_TRUE(st().ruleset_store->upsert_preset(OutboundPresetEntry{"preset_1", "Pool", "urltest", {"n1", "n2"}, {}, {}, false, "t", {}}).ok());
  // The first two strategies target the pool and the third does not, so a pick in s has to reach
  // same and leave other alone.
  put(strategy("s", "S", {{"kind", "智能"}, {"target", "Pool"}, {"updatedAt", "old"}}));
  put(strategy("same", "Same group", {{"kind", "urltest"}, {"target", "Pool"}, {"updatedAt", "old"}}));
  put(strategy("other", "Other", {{"updatedAt", "old"}}));
  set_setting("selectedNodeId", "n1");

  EXPECT_EQ(ok("select_strategy_member", {{"id", "nope"}, {"memberId", "n2"}}),
            Json::parse(R"({"ok":false,"reloaded":false,"error":"策略不存在: nope"})"));
  // The automatic strategy is a manual selector from now on, and the answer says so.
  EXPECT_EQ(ok("select_strategy_member", {{"id", "s"}, {"memberId", "n2"}}),
            Json::parse(R"({"ok":true,"reloaded":false,"becameSelector":true})"));
  // The same pick again: s is a selector by now, so the answer no longer says that it became one.
  EXPECT_EQ(ok("select_strategy_member", {{"id", "s"}, {"memberId", "n2"}}),
            Json::parse(R"({"ok":true,"reloaded":false})"));
  EXPECT_EQ(stored("s").selectedMemberId, "n2");
  EXPECT_EQ(stored("s").kind, "selector");
  // A pick leaves the time of the strategy as it was, while the pool, whose mode and pick both
  // change, gets a new one.
  EXPECT_EQ(stored("s").updatedAt, "old");
  EXPECT_EQ(stored("same").selectedMemberId, "n2");
  EXPECT_EQ(stored("same").kind, "urltest") << "only the picked strategy turns into a selector";
  EXPECT_FALSE(stored("other").selectedMemberId);
  const auto preset = st().ruleset_store->list_presets()[0];
  EXPECT_EQ(preset.mode, "select");
  EXPECT_EQ(preset.selectedNodeId, "n2");
  EXPECT_NE(preset.updatedAt, "t");
  EXPECT_EQ(settings()["selectedNodeId"], "n2");

  // A member that is no node is recorded in the strategies but is no selected node.
  ok("select_strategy_member", {{"id", "other"}, {"memberId", "direct"}});
  EXPECT_EQ(stored("other").selectedMemberId, "direct");
  EXPECT_EQ(settings()["selectedNodeId"], "n2");
  EXPECT_TRUE(kernel.requests().empty());

  // A url test the kernel runs as written picks by itself: the pick is refused in words, not taken.
  put(strategy("k", "Keeps", {{"kind", "url-test"}}));
  // The automatic strategy s was turned into a selector by its pick; this kind is refused instead,
  // and neither its kind nor its pick may change.
  EXPECT_EQ(err("select_strategy_member", {{"id", "k"}, {"memberId", "n1"}}),
            "策略「Keeps」按测速自动选择节点，不能手动指定；如需手动选择，请先把它的模式改为手动");
  EXPECT_EQ(stored("k").kind, "url-test");
  EXPECT_FALSE(stored("k").selectedMemberId);
}

TEST_F(StrategyCommandsTest, APickInAFollowingTrafficGroupMovesThatGroupOnly) {
  const Json pool_members = Json::array({{{"type", "exit"}, {"ref", "n1"}}, {{"type", "exit"}, {"ref", "n2"}}});
  const Json classifiers = Json::array({{{"type", "rule_set"}, {"ref", "Zephlin-AI"}}});
  // The classifiers refer to this rule set by name, so it has to exist before the configuration is
  // made.
  ok("add_rule_set", {{"input", {{"name", "Zephlin-AI"}, {"type", "LOCAL"}}}});
  put(strategy("pool", "默认节点", {{"members", pool_members}, {"selectedMemberId", "n1"}}));
  put(strategy("ai", "AI 服务", {{"target", "默认节点"}, {"classifiers", classifiers}}));
  put(strategy("media", "流媒体", {{"target", "默认节点"}, {"classifiers", classifiers}}));
  set_setting("selectedNodeId", "n1");

  // The pick ends the following for this group: it copies the pool's members, drops its target and
  // records n2. The pool, the other follower and the selected node stay as they were.
  EXPECT_EQ(ok("select_strategy_member", {{"id", "ai"}, {"memberId", "n2"}})["ok"], true);
  EXPECT_EQ(stored("ai").selectedMemberId, "n2");
  EXPECT_EQ(stored("ai").members, stored("pool").members) << "a group of its own, over the same exits";
  EXPECT_FALSE(stored("ai").target);
  EXPECT_EQ(stored("pool").selectedMemberId, "n1");
  EXPECT_FALSE(stored("media").selectedMemberId);
  EXPECT_EQ(stored("media").target, "默认节点");
  EXPECT_EQ(settings()["selectedNodeId"], "n1");

  // The configuration has a selector of its own for it, the pool's default unchanged.
  const Json config = ok("get_config_raw")["config"];
  // Selectors by tag. Each tag is checked with count before it is read, since indexing a map adds
  // an empty entry for a missing key.
  std::map<std::string, Json> groups;
  for (const auto& o : config["outbounds"])
    if (o.value("type", "") == "selector") groups[o.value("tag", "")] = o;
  ASSERT_TRUE(groups.count("AI 服务")) << config["outbounds"].dump();
  // The configuration refers to nodes by name, so the pick n2 appears here as its name.
  EXPECT_EQ(groups["AI 服务"].value("default", ""), "日本 02");
  ASSERT_TRUE(groups.count("默认节点"));
  EXPECT_EQ(groups["默认节点"].value("default", ""), "香港 01");

  // A pick in the followed group is one for every group that follows it.
  ok("select_strategy_member", {{"id", "pool"}, {"memberId", "n2"}});
  // This strategy still targets the pool, so it takes the pool's pick, and this time the selected
  // node moves as well.
  EXPECT_EQ(stored("media").selectedMemberId, "n2");
  EXPECT_EQ(settings()["selectedNodeId"], "n2");
}

TEST_F(StrategyCommandsTest, MemberPickWhileConnectedSwitchesTheKernelGroup) {
  put(strategy("other", "Elsewhere"));
  put(strategy("s", "节点 选择", {{"tag", ""}, {"target", "Elsewhere"}}));  // ignored because of the tag
  st().set_connection_state(ConnectionState::connected);
  EXPECT_EQ(ok("select_strategy_member", {{"id", "s"}, {"memberId", "n1"}}),
            Json::parse(R"({"ok":true,"reloaded":false})"));
  auto reqs = kernel.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The group's name percent-encoded as UTF-8, three bytes for each Chinese character and %20 for
  // the space.
  EXPECT_EQ(reqs[0].target, "/proxies/%E8%8A%82%E7%82%B9%20%E9%80%89%E6%8B%A9");
  // The kernel knows a node by its name, so the id n1 is translated before it is sent.
  EXPECT_EQ(reqs[0].body, R"({"name":"香港 01"})");
  EXPECT_EQ(reqs[0].auth, "Bearer " + *app_state::clash_api_secret(st()));

  // A refused switch falls back to the re-apply; with nothing re-applied the command fails. (The
  // re-apply above found no kernel to restart and marked the connection failed; connected again.)
  st().set_connection_state(ConnectionState::connected);
  // Refused requests are recorded as well, so the last check can see that the switch to n2 was
  // tried.
  kernel.status = 500;
  const std::string e = err("select_strategy_member", {{"id", "s"}, {"memberId", "n2"}});
  EXPECT_EQ(e, "切换失败: 内核没有接受这次选择（Clash API PUT /proxies/节点 选择 返回 500 Internal Server Error (body: "
               R"({"message":"nope"})），流量仍走原来的节点)");
  EXPECT_EQ(stored("s").selectedMemberId, "n2") << "what was recorded stays";
  EXPECT_EQ(kernel.requests().back().body, R"({"name":"日本 02"})");
}

TEST_F(StrategyCommandsTest, SelectProxy) {
  set_setting("selectedNodeId", "n1");
  // This command takes names as the kernel has them: the group goes into the path, and the
  // member's name is looked up so that the id n2 becomes the selected node. The request goes out
  // although the test sets no connection state.
  EXPECT_TRUE(ok("select_proxy", {{"group", "节点 选择"}, {"member", "日本 02"}}).is_null());
  EXPECT_EQ(settings()["selectedNodeId"], "n2");
  EXPECT_EQ(kernel.requests().back().target, "/proxies/%E8%8A%82%E7%82%B9%20%E9%80%89%E6%8B%A9");
  // No node is called direct, so the word itself is stored as the selected node, unlike a pick
  // made through a strategy.
  ok("select_proxy", {{"group", "g"}, {"member", "direct"}});
  EXPECT_EQ(settings()["selectedNodeId"], "direct");

  // A refused request leaves the selected node as it was; the setting changes only with a switch
  // that the kernel accepted.
  kernel.status = 404;
  EXPECT_EQ(err("select_proxy", {{"group", "g"}, {"member", "美国 03"}}),
            R"(Clash API PUT /proxies/g 返回 404 Not Found (body: {"message":"nope"}))");
  EXPECT_EQ(settings()["selectedNodeId"], "direct");
  EXPECT_TRUE(err("select_proxy", {{"group", "g"}}).starts_with("invalid args `member` for command `select_proxy`"));
}

TEST_F(StrategyCommandsTest, EngineSnapshot) {
  EXPECT_EQ(ok("get_strategy_engine_snapshot"), Json::parse(R"({"groups":{},"ok":true})"));
  // Put into the engine directly, with no stored strategy behind it. The kind fallback comes out
  // as the type Fallback, and its single member is the pick at once.
  st().strategy_engine->upsert_group("g", "fallback", {"a"});
  const Json r = ok("get_strategy_engine_snapshot");
  EXPECT_EQ(r["groups"]["g"]["type"], "Fallback");
  EXPECT_EQ(r["groups"]["g"]["currentPick"], "a");
}

}  // namespace
}  // namespace zephlin::test
