// The node-quality refresh and current-exit health loops against a scripted kernel API: rows in the
// net-test store, ranking, the smart selections written back only after the kernel took the switch.
#include "control/background/quality_loops.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "control/background/loop_fixture.hpp"
#include "control/node_test/node_test.hpp"
#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "util/text/url.hpp"

namespace zephlin::background {
namespace {
using Json = nlohmann::json;
using namespace std::chrono_literals;

ProxyNode node(const std::string& id, const std::string& server = "", const std::string& type = "vless") {
  ProxyNode n;
  n.id = id;
  n.name = "N-" + id;
  n.type = type;
  n.server = server.empty() ? id + ".example" : server;
  n.port = 443;
  return n;
}

// The kernel's delay tests answer from a script per node name (nothing: a lost sample); selects are
// recorded and refused while `refuse` holds.
struct KernelScript {
  test::LoopFixture f;
  std::mutex m;
  std::map<std::string, std::vector<std::optional<int>>> delays;
  std::map<std::string, std::size_t> asked;
  std::vector<std::pair<std::string, std::string>> selects;  // group, member
  bool refuse = false;

  KernelScript() {
    f.http->set_handler([this](const platform::HttpRequest& r) {
      std::lock_guard g(m);
      platform::HttpResult out;
      const auto at = r.url.find("/proxies/");
      if (r.method == "PUT" && at != std::string::npos) {
        const std::string group = util::text::percent_decode(r.url.substr(at + 9));
        selects.emplace_back(group, Json::parse(r.body)["name"].get<std::string>());
        out.response.status = refuse ? 500 : 204;
        return out;
      }
      if (const auto d = r.url.find("/delay"); at != std::string::npos && d != std::string::npos) {
        const std::string name = util::text::percent_decode(r.url.substr(at + 9, d - at - 9));
        const auto& script = delays[name];
        const std::size_t i = asked[name]++;
        if (i < script.size() && script[i]) {
          out.response.status = 200;
          out.response.body = Json{{"delay", *script[i]}}.dump();
        } else {
          out.response.status = 504;
          out.response.body = R"({"message":"Timeout"})";
        }
        return out;
      }
      if (r.url.ends_with("/proxies")) {
        out.response.status = f.proxies.is_null() ? 404 : 200;
        out.response.body = f.proxies.dump();
        return out;
      }
      out.response.status = 404;
      return out;
    });
  }
  Json row(const ProxyNode& n) {
    return f.st->net_tests->lock()[net_test_store::net_test_key(n.type, n.server, n.port)];
  }
};

TEST(QualityRefresh, OnlyWhileConnectedWithNodes) {
  KernelScript k;
  QualityRefresh q(*k.f.st);
  EXPECT_EQ(q.pass(), 0ms);
  k.f.connected();
  EXPECT_EQ(q.pass(), 0ms) << "no nodes: look again in 5 s, not 900 s";
  EXPECT_EQ(k.f.http->request_count(), 0u);
}

TEST(QualityRefresh, RowsPerNode) {
  KernelScript k;
  k.f.connected();
  const std::vector<ProxyNode> nodes = {node("a"), node("b"), node("c"), node("d"), node("e"), node("up", "Alpha"),
                                        node("low", "ALPHA")};
  k.f.st->node_store->append_nodes(nodes).value();
  k.delays["N-a"] = {120, 150, 90};
  k.delays["N-b"] = {101, 102, 104};
  k.delays["N-c"] = {};
  k.delays["N-d"] = {100, 100, std::nullopt};
  k.delays["N-e"] = {std::nullopt, 70, std::nullopt};
  k.delays["N-up"] = {10, 10, 10};
  k.delays["N-low"] = {20, 20, 20};
  EXPECT_EQ(QualityRefresh(*k.f.st).pass(), kQualityPause);
  struct Want {
    std::string id;
    Json latency, jitter, loss, quality;
  };
  const std::vector<Want> want = {
      {"a", 120, 60, 0, 35.0},           {"b", 102, 3, 0, 74.6},      {"c", nullptr, nullptr, 100, nullptr},
      {"d", 100, 0, 33, 0.0},            {"e", 70, nullptr, 66, 0.0},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Json r = k.row(nodes[i]);
    EXPECT_EQ(r["latency"], want[i].latency) << want[i].id;
    EXPECT_EQ(r["entryLatency"], want[i].latency) << want[i].id;
    EXPECT_EQ(r["jitter"], want[i].jitter) << want[i].id;
    EXPECT_EQ(r["loss"], want[i].loss) << want[i].id;
    EXPECT_EQ(r["quality"], want[i].quality) << want[i].id;
    EXPECT_EQ(r["id"], want[i].id);
    EXPECT_TRUE(r["testedAt"].is_string());
  }
  // One key for both letter cases: the later node's row stays.
  EXPECT_EQ(k.row(nodes[5])["id"], "low");
}

// Only a smart preset is switched: it runs as a selector. A smart strategy and the settings' smart group
// run as the kernel's url test, which picks by itself and answers a switch "Must be a Selector".
TEST(QualityRefresh, SmartSelectionsFollowTheKernel) {
  KernelScript k;
  k.f.connected();
  k.f.st->node_store->append_nodes({node("a"), node("b"), node("c")}).value();
  k.delays["N-a"] = {200, 200, 200};
  k.delays["N-b"] = {50, 50, 50};
  k.delays["N-c"] = {50, 50, 50};
  Strategy smart;
  smart.id = "s1";
  smart.name = "Smart";
  smart.kind = "smart";
  smart.tag = "smart-group";
  smart.members = {{"exit", "a"}, {"exit", "b"}, {"exit", "c"}};
  smart.selectedMemberId = "a";
  EXPECT_TRUE(k.f.st->strategy_store->upsert(smart).ok());
  OutboundPresetEntry preset;
  preset.id = "p1";
  preset.name = "pool";
  preset.mode = "智能";
  preset.nodeIds = {"gone", "c", "b"};
  EXPECT_TRUE(k.f.st->ruleset_store->upsert_preset(preset).ok());
  ASSERT_TRUE(k.f.st->settings_store->update_json(Json{{"defaultPresetId", "p1"}, {"strategyMode", "smart"},
                                                  {"strategyGroup", {"gone", 5, "a", "b"}}}).ok());

  k.refuse = true;
  QualityRefresh(*k.f.st).pass();
  using Sel = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(k.selects, (Sel{{"default-pool", "N-c"}}));
  // The kernel refused the switch: the stored selection did not move.
  EXPECT_EQ(k.f.st->ruleset_store->list_presets()[0].selectedNodeId, std::nullopt);

  k.refuse = false;
  k.selects.clear();
  k.asked.clear();
  QualityRefresh(*k.f.st).pass();
  EXPECT_EQ(k.selects, (Sel{{"default-pool", "N-c"}}));
  EXPECT_EQ(k.f.st->ruleset_store->list_presets()[0].selectedNodeId, "c");
  EXPECT_EQ(k.f.st->strategy_store->get("s1")->selectedMemberId, "a") << "the url test keeps its own pick";
  EXPECT_FALSE(k.f.st->settings_store->get().contains("selectedNodeId") &&
               k.f.st->settings_store->get()["selectedNodeId"] == "b");

  // Already on the best: the kernel is not asked again.
  k.selects.clear();
  k.asked.clear();
  QualityRefresh(*k.f.st).pass();
  EXPECT_TRUE(k.selects.empty());
}

// A long list costs a slice per pass, not the whole list at once: the round goes on where it stopped,
// the smart pool's members first, and a node of the pool measured in a later slice still moves the pick.
TEST(QualityRefresh, LongListSweptSliceBySlice) {
  KernelScript k;
  k.f.connected();
  const std::size_t n = kQualitySlice + 10;
  std::vector<ProxyNode> nodes;
  for (std::size_t i = 0; i < n; ++i) nodes.push_back(node("n" + std::to_string(i)));
  k.f.st->node_store->append_nodes(nodes).value();
  for (const auto& x : nodes) k.delays[x.name] = {300, 300, 300};
  k.delays["N-n0"] = {100, 100, 100};
  OutboundPresetEntry preset;
  preset.id = "p1";
  preset.name = "pool";
  preset.mode = "smart";
  preset.nodeIds = {"n0", nodes.back().id};
  ASSERT_TRUE(k.f.st->ruleset_store->upsert_preset(preset).ok());

  QualityRefresh q(*k.f.st);
  const auto pause = q.pass();
  EXPECT_GE(pause, std::chrono::milliseconds(kQualitySlicePause));
  EXPECT_LE(pause, std::chrono::milliseconds(kQualityPause));
  std::size_t measured = 0;
  for (const auto& x : nodes) measured += k.asked[x.name] > 0;
  EXPECT_EQ(measured, kQualitySlice);
  EXPECT_GT(k.asked[nodes.back().name], 0u) << "the pool's members come first";
  using Sel = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(k.selects, (Sel{{"pool", "N-n0"}}));

  // The last member turns best; it is measured again only in the next round, after the rest.
  k.delays[nodes.back().name] = {300, 300, 300, 20, 20, 20};
  q.pass();
  for (const auto& x : nodes) EXPECT_EQ(k.asked[x.name], 3u) << x.name << ": once in the round";
  EXPECT_EQ(k.selects.size(), 1u);
  q.pass();
  EXPECT_EQ(k.asked[nodes.back().name], 6u) << "a new round";
  EXPECT_EQ(k.selects.back(), (std::pair<std::string, std::string>{"pool", nodes.back().name}));
}

TEST(QualityRanking, FirstStrictlyBest) {
  const std::vector<ProxyNode> nodes = {node("a"), node("b"), node("c")};
  const auto index = strategy_engine::nodes_by_id(nodes);
  EXPECT_EQ(best_node_by_quality(index, {{"a", 60.7}, {"b", 72.3}, {"c", 72.3}}, {"a", "b", "c"}), "b");
  EXPECT_EQ(best_node_by_quality(index, {{"a", 0.0}, {"c", 0.0}}, {"a", "b", "c"}), "a");
  EXPECT_EQ(best_node_by_quality(index, {{"c", 5.0}}, {"a", "b", "c"}), "c");
  EXPECT_EQ(best_node_by_quality(index, {}, {"x", "c", "a"}), "c");
  EXPECT_EQ(best_node_by_quality(index, {}, {"x"}), std::nullopt);
  EXPECT_EQ(best_node_by_quality({}, {}, {"a"}), std::nullopt);
}

TEST(NodeHealth, CurrentPicksMeasuredOnce) {
  KernelScript k;
  NodeHealth h(*k.f.st);
  h.pass();
  EXPECT_EQ(k.f.http->request_count(), 0u) << "not connected: no request";
  k.f.connected();
  k.f.st->node_store->append_nodes({node("a"), node("b"), node("twin"), node("solo")}).value();
  auto twin = node("twin2", "other.example");
  twin.name = "N-twin";
  k.f.st->node_store->append_nodes({twin}).value();
  k.delays["N-a"] = {200};
  k.delays["direct"] = {5, 5};
  k.f.proxies = Json::parse(R"({"proxies":{
      "GLOBAL":{"type":"Fallback","now":"N-solo"},
      "g1":{"type":"Selector","now":"N-a"},
      "g2":{"type":"urltest","now":"N-a"},
      "g3":{"type":"URLTest","now":"N-b"},
      "g4":{"type":"selector","now":"g1"},
      "g5":{"type":"load-balance","now":"N-twin"},
      "N-a":{"type":"VLESS"}}})");
  h.pass();
  EXPECT_EQ(k.asked["N-a"], 1u);
  EXPECT_EQ(k.asked["N-b"], 1u) << "the kernel's urltest groups say \"URLTest\"";
  EXPECT_EQ(k.asked.count("N-solo"), 0u) << "GLOBAL is the API's own entry";
  EXPECT_EQ(k.asked["g1"], 0u);
  const Json a = k.row(node("a"));
  EXPECT_EQ(a["latency"], 200);
  EXPECT_EQ(a["jitter"], nullptr);
  EXPECT_EQ(a["loss"], 0);
  EXPECT_EQ(a["quality"], 60.7);
  // The first stored node of the name is measured; its lost sample is stored as such, since the test
  // target answers directly.
  const Json t = k.row(node("twin"));
  EXPECT_EQ(t["loss"], 100);
  EXPECT_EQ(t["latency"], nullptr);
  EXPECT_TRUE(k.row(twin).is_null());
}

// A sample that reached nothing while the test target is out of reach directly too (no internet) is no
// verdict: the exit in use is not marked lost, on either loop.
TEST(QualityVerdict, UnreachableTargetLeavesTheNodeUnknown) {
  struct Case {
    const char* what;
    bool health;  // the 10 s loop over the current picks, else the full refresh
    std::vector<std::optional<int>> direct;
    bool unknown;
  };
  const Case cases[] = {{"health, target out of reach", true, {}, true},
                        {"health, target answers", true, {5}, false},
                        {"refresh, target out of reach", false, {}, true},
                        {"refresh, target answers", false, {5}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KernelScript k;
    k.f.connected();
    const ProxyNode a = node("a"), b = node("b");
    k.f.st->node_store->append_nodes({a, b}).value();
    k.delays["direct"] = c.direct;
    k.f.proxies = Json::parse(R"({"proxies":{"g":{"type":"Selector","now":"N-a"}}})");
    if (c.health) NodeHealth(*k.f.st).pass();
    else QualityRefresh(*k.f.st).pass();
    const Json r = k.row(a);
    EXPECT_EQ(r["latency"], nullptr);
    EXPECT_EQ(r["loss"], c.unknown ? Json() : Json(100));
    EXPECT_EQ(r.value("unknown", false), c.unknown);
    if (c.unknown) {
      EXPECT_EQ(r["error"], node_test::kTargetUnreachable);
    }
    EXPECT_TRUE(k.selects.empty()) << "nothing known: no switch";
  }
}

TEST(NodeHealth, AtMostEightPicks) {
  Json proxies = {{"proxies", Json::object()}};
  for (int i = 0; i < 10; ++i) proxies["proxies"]["g" + std::to_string(i)] = {{"type", "Fallback"}, {"now", "n" + std::to_string(i)}};
  const auto picks = current_picks(proxies);
  ASSERT_EQ(picks.size(), 10u);
  EXPECT_EQ(picks.front(), "n0");
  KernelScript k;
  k.f.connected();
  std::vector<ProxyNode> nodes;
  for (int i = 0; i < 10; ++i) {
    auto n = node("x" + std::to_string(i));
    n.name = "n" + std::to_string(i);
    nodes.push_back(n);
  }
  k.f.st->node_store->append_nodes(nodes).value();
  k.f.proxies = proxies;
  NodeHealth(*k.f.st).pass();
  EXPECT_EQ(k.f.st->net_tests->lock().size(), 8u);
  EXPECT_EQ(k.asked.count("n8"), 0u);
}

}  // namespace
}  // namespace zephlin::background
