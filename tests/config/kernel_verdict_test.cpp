// The kernel verdict kept with a node: what judging decides, that readers take it instead of building
// the node, and that a configuration is the same whether its nodes carry verdicts or not.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "config/config.hpp"
#include "config/config_fixture.hpp"
#include "config/outbound.hpp"
#include "util/json.hpp"

namespace zephlin::config {
namespace {
using nlohmann::json;

// Runnable and unrunnable nodes of kinds decided in different ways (by the type, by a member, and
// by building a WireGuard endpoint).
std::vector<ProxyNode> mixed_nodes() {
  return {
      test::make_node("a", "trojan ok"),
      test::make_node("b", "hysteria no bandwidth", "h.example", 443, {{"type", "hysteria"}}),
      test::make_node("c", "ss bad method", "s.example", 8388,
                      {{"type", "shadowsocks"}, {"method", "no-such-cipher"}, {"tls", nullptr}}),
      test::make_node("d", "vless ok", "v.example", 443,
                      {{"type", "vless"}, {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}}),
      test::make_node("e", "wireguard no key", "w.example", 51820, {{"type", "wireguard"}, {"tls", nullptr}}),
  };
}

TEST(KernelVerdict, JudgingDecidesWhatBuildingTheOutboundWouldAndNeverTrustsAVerdictItIsGiven) {
  std::vector<ProxyNode> nodes = mixed_nodes();
  std::vector<bool> builds;
  for (ProxyNode& n : nodes) {
    builds.push_back(outbound::node_to_outbound(n).outbound.has_value());
    n.kernel = KernelVerdict{outbound::kRunRules, !builds.back()};  // a copy that lies
  }
  ASSERT_EQ(builds, (std::vector<bool>{true, false, false, true, false}));
  outbound::judge_incoming(nodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i].name);
    EXPECT_EQ(nodes[i].kernel.rules, outbound::kRunRules);
    EXPECT_EQ(nodes[i].kernel.runs, builds[i]);
    EXPECT_EQ(outbound::kernel_can_run(nodes[i]), builds[i]);
  }
  // The judge decides from the options alone, whatever the node holds.
  const KernelJudge judge = outbound::kernel_judge();
  EXPECT_EQ(judge.rules, outbound::kRunRules);
  nodes[1].kernel.runs = true;
  EXPECT_FALSE(judge.runs(nodes[1]));
}

TEST(KernelVerdict, ReadersTakeTheKeptVerdictAndSayTheSameReasons) {
  std::vector<ProxyNode> undecided = mixed_nodes();
  std::vector<ProxyNode> judged = undecided;
  outbound::judge_incoming(judged);
  for (std::size_t i = 0; i < judged.size(); ++i) {
    SCOPED_TRACE(judged[i].name);
    EXPECT_EQ(outbound::kernel_refusal(judged[i]), outbound::kernel_refusal(undecided[i]));
  }
  EXPECT_EQ(outbound::kernel_refusals(judged, std::nullopt), outbound::kernel_refusals(undecided, std::nullopt));
  // A kept verdict of the current rules is what readers go by: not the node built again.
  ProxyNode claimed = undecided[1];
  claimed.kernel = KernelVerdict{outbound::kRunRules, true};
  EXPECT_TRUE(outbound::kernel_can_run(claimed));
  EXPECT_FALSE(outbound::kernel_refusal(claimed));
  // One of other rules is not.
  claimed.kernel.rules = outbound::kRunRules + 1;
  EXPECT_FALSE(outbound::kernel_can_run(claimed));
  EXPECT_TRUE(outbound::kernel_refusal(claimed));
}

TEST(KernelVerdict, AConfigurationIsTheSameWhetherItsNodesCarryVerdictsOrNot) {
  for (const bool route_only : {false, true}) {
    SCOPED_TRACE(route_only ? "route only" : "whole");
    std::vector<ProxyNode> judged = mixed_nodes();
    outbound::judge_incoming(judged);
    ConfigInputs plain = test::inputs(json::object(), mixed_nodes());
    ConfigInputs kept = test::inputs(json::object(), judged);
    plain.route_only = kept.route_only = route_only;
    for (const char* selected : {"a", "d"}) {
      plain.settings.selectedNodeId = kept.settings.selectedNodeId = selected;
      const GeneratedConfig a = generate(plain);
      const GeneratedConfig b = generate(kept);
      EXPECT_EQ(util::dump_compact(a.config.get()), util::dump_compact(b.config.get()));
      EXPECT_EQ(a.warnings, b.warnings);
      EXPECT_EQ(a.refusal, b.refusal);
      EXPECT_EQ(a.label, b.label);
    }
  }
}

}  // namespace
}  // namespace zephlin::config
