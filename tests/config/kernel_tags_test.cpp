// Nodes that need a build tag the kernel lacks are left out with a warning naming the node and the tag;
// what is left passes the real kernel's check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "config/config_fixture.hpp"
#include "config/kernel_check.hpp"
#include "config/kernel_tags.hpp"
#include "config/node_test_config.hpp"
#include "config/outbound.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "platform/linux/posix_process_runner.hpp"

namespace zephlin::config {
namespace {
using nlohmann::json;

KernelTags real_kernel_tags() {
  platform::PosixProcessRunner runner;
  platform::RunOptions o;
  o.timeout = std::chrono::seconds(10);
  auto out = runner.run({ZEPHLIN_KERNEL_PATH, "version"}, o);
  if (!out.ok() || out->exit_code != 0) return std::nullopt;
  return kernel_manager::parse_build_tags(out->stdout);
}

bool has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

TEST(KernelTags, ANaiveNodeIsLeftOutOfWhatTheRealKernelRunsAndTheRestPassesItsCheck) {
  const KernelTags tags = real_kernel_tags();
  ASSERT_TRUE(tags.has_value()) << "the kernel's version names no tags";
  ASSERT_TRUE(tags->contains("with_clash_api"));
  ASSERT_FALSE(tags->contains("with_naive_outbound")) << "this kernel carries naive: nothing to leave out";
  const std::vector<ProxyNode> nodes = {
      test::make_node("n", "Naive 1", "n.example", 443, {{"type", "naive"}, {"uuid", "user"}}),
      test::make_node("a", "A", "a.example")};
  for (const char* mode : {"url-test", "select"}) {
    SCOPED_TRACE(mode);
    auto in = test::inputs({{"strategyGroup", {"n", "a"}}, {"strategyMode", mode}, {"selectedNodeId", "n"}}, nodes);
    in.kernel_tags = tags;
    auto out = generate(in);
    const auto outbound_tags = test::outbound_tags(*out.config);
    EXPECT_FALSE(has(outbound_tags, "Naive 1")) << json(outbound_tags).dump();
    EXPECT_TRUE(has(outbound_tags, "A")) << json(outbound_tags).dump();
    EXPECT_TRUE(has(out.warnings, "节点「Naive 1」需要内核构建标签 with_naive_outbound，当前内核没有，已跳过"))
        << json(out.warnings).dump();
    EXPECT_EQ(test::kernel_check(*out.config), "");
  }
  // With the tags unknown nothing is left out for want of one.
  auto in = test::inputs({{"strategyGroup", {"n", "a"}}, {"strategyMode", "select"}}, nodes);
  EXPECT_TRUE(has(test::outbound_tags(*generate(in).config), "Naive 1"));
}

TEST(KernelTags, TunTakesTheSystemStackWhereTheKernelLacksGvisor) {
  struct Case {
    const char* name;
    KernelTags tags;
    const char* stack;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"gvisor there", std::set<std::string>{"with_gvisor"}, "gvisor", false},
      {"gvisor missing", std::set<std::string>{"with_quic"}, "system", true},
      {"tags unknown", std::nullopt, "gvisor", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = test::inputs({{"tun", true}}, {test::make_node("a", "A", "a.example")});
    in.kernel_tags = c.tags;
    in.machine.elevated = true;
    auto out = generate(in);
    json tun;
    for (const auto& i : (*out.config)["inbounds"])
      if (i["type"] == "tun") tun = i;
    EXPECT_EQ(tun["stack"], c.stack) << (*out.config)["inbounds"].dump();
    EXPECT_EQ(has(out.warnings, "内核构建未包含 with_gvisor，TUN 改用 system 网络栈"), c.warned) << json(out.warnings).dump();
  }
}

// A DNS setting the kernel cannot run refuses the configuration by name instead of making one its
// start refuses; with the tag there the same setting passes the real kernel's check.
TEST(KernelTags, ADnsSettingThatNeedsATagIsCheckedLikeANode) {
  const std::vector<ProxyNode> nodes = {test::make_node("a", "A", "a.example")};
  struct Case {
    const char* foreign;
    bool refused;
  };
  const Case cases[] = {{"quic://dns.adguard-dns.com", true}, {"h3://dns.google/dns-query", true},
                        {"tls://1.1.1.1", false}, {"https://1.1.1.1/dns-query", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.foreign);
    auto in = test::inputs({{"dnsForeign", c.foreign}, {"dnsLeak", false}}, nodes);
    in.kernel_tags = std::set<std::string>{"with_clash_api", "with_utls", "with_gvisor"};
    auto out = generate(in);
    EXPECT_EQ(out.refusal.has_value(), c.refused) << out.refusal.value_or("");
    if (c.refused) {
      EXPECT_NE(out.refusal->find("with_quic"), std::string::npos) << *out.refusal;
    }
    in.kernel_tags = real_kernel_tags();
    auto full = generate(in);
    EXPECT_FALSE(full.refusal.has_value()) << *full.refusal;
    EXPECT_EQ(test::kernel_check(*full.config), "");
  }
}

// What an import, a subscription answer and the node list say of each node: decided from the node and
// the kernel's tags, not only when a configuration is made.
TEST(KernelTags, ImportedNodesTheKernelCannotRunAreMarkedByTheTagTheyNeed) {
  const std::vector<ProxyNode> nodes = {
      test::make_node("n", "Naive 1", "n.example", 443, {{"type", "naive"}, {"uuid", "user"}}),
      test::make_node("a", "A", "a.example"),
      test::make_node("v", "V", "v.example", 443, {{"type", "vless"}, {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                                                   {"flow", "xtls-rprx-direct"}})};
  const auto marked = outbound::kernel_refusals(nodes, real_kernel_tags());
  ASSERT_EQ(marked.size(), 2u) << json(marked).dump();
  EXPECT_EQ(marked[0], "节点「Naive 1」需要内核构建标签 with_naive_outbound，当前内核没有，已略过该节点");
  EXPECT_NE(marked[1].find("「V」"), std::string::npos) << marked[1];
  EXPECT_EQ(outbound::kernel_refusals(nodes, std::nullopt).size(), 1u) << "tags unknown: only what no kernel runs";
}

TEST(KernelTags, ANodeTestConfigurationIsRefusedForATagTheKernelLacks) {
  ProxyNode naive;
  naive.name = "Naive 1";
  naive.type = "naive";
  naive.server = "n.example";
  naive.port = 443;
  naive.uuid = "user";
  naive.password = "pw";
  auto refused = build_node_test_config(naive, {}, std::set<std::string>{"with_quic"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "节点「Naive 1」需要内核构建标签 with_naive_outbound，当前内核没有");
  EXPECT_TRUE(build_node_test_config(naive, {}, std::nullopt).ok());
}

TEST(KernelTags, EachOutboundNeedsTheTagsOfWhatItUses) {
  const std::set<std::string> all = {"with_gvisor", "with_quic", "with_wireguard", "with_utls",
                                     "with_naive_outbound", "with_tailscale"};
  struct Case {
    const char* name;
    json outbound;
    const char* lacking;  // taken out of `all`
    std::optional<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"naive", {{"type", "naive"}}, "with_naive_outbound", "with_naive_outbound"},
      {"naive over QUIC", {{"type", "naive"}, {"quic", true}}, "with_quic", "with_quic"},
      {"hysteria2", {{"type", "hysteria2"}}, "with_quic", "with_quic"},
      {"tuic", {{"type", "tuic"}}, "with_quic", "with_quic"},
      {"hysteria", {{"type", "hysteria"}}, "with_utls", std::nullopt},
      {"wireguard endpoint", {{"type", "wireguard"}}, "with_wireguard", "with_wireguard"},
      {"userspace wireguard", {{"type", "wireguard"}}, "with_gvisor", "with_gvisor"},
      {"system wireguard", {{"type", "wireguard"}, {"system", true}}, "with_gvisor", std::nullopt},
      {"tailscale", {{"type", "tailscale"}}, "with_tailscale", "with_tailscale"},
      {"uTLS", {{"type", "vless"}, {"tls", {{"enabled", true}, {"utls", {{"enabled", true}}}}}}, "with_utls", "with_utls"},
      {"REALITY", {{"type", "vless"}, {"tls", {{"enabled", true}, {"reality", {{"enabled", true}}}}}}, "with_utls", "with_utls"},
      {"plain TLS", {{"type", "trojan"}, {"tls", {{"enabled", true}}}}, "with_utls", std::nullopt},
      {"QUIC transport", {{"type", "vmess"}, {"transport", {{"type", "quic"}}}}, "with_quic", "with_quic"},
      {"shadowsocks", {{"type", "shadowsocks"}}, "with_quic", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tags = all;
    tags.erase(c.lacking);
    EXPECT_EQ(missing_kernel_tag(c.outbound, tags), c.missing);
    EXPECT_EQ(missing_kernel_tag(c.outbound, all), std::nullopt);
    EXPECT_EQ(missing_kernel_tag(c.outbound, std::nullopt), std::nullopt);
  }
}

TEST(KernelTags, TheVersionOutputsTagsLine) {
  EXPECT_EQ(kernel_manager::parse_build_tags("sing-box version 1.13.8\n\nEnvironment: go1.26.8 linux/amd64\n"
                                             "Tags: with_gvisor,with_quic, with_utls\nCGO: disabled\n"),
            (std::set<std::string>{"with_gvisor", "with_quic", "with_utls"}));
  EXPECT_EQ(kernel_manager::parse_build_tags("sing-box version 1.13.8\nTags: \n"), std::set<std::string>{});
  EXPECT_EQ(kernel_manager::parse_build_tags("sing-box version 1.13.8\nCGO: disabled\n"), std::nullopt);
}

}  // namespace
}  // namespace zephlin::config
