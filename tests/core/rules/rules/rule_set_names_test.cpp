/*
 * Tests how rule set tags, matcher texts and live connections are turned into readable labels.
 * Tags are first mapped to rule sets and display names; those names then replace tags inside the
 * matcher texts of the kernel, and connection rows combine both with the connection's own data.
 * Matcher texts are also split into single conditions in the key=value form.
 */
#include "core/rules/rules/rule_set_names.hpp"
#include "util/rec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/traffic/clash_api/clash_api.hpp"
#include "core/rules/rules/rule_text.hpp"

namespace zephlin::rules {
namespace {

using J = util::Json;

// The defaults describe a set made by the user: neither built in nor from a template.
RuleSetEntry set(std::string id, std::string name, bool builtin = false, std::optional<std::string> tpl = {}) {
  RuleSetEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.type = "LOCAL";
  e.builtin = builtin;
  e.sourceTemplateId = std::move(tpl);
  return e;
}

TEST(RuleSetNames, TagMapPriorityAndDisplayNames) {
  // Three sets claim "geosite_cn": the built-in one wins over the user's, which wins over a template's.
  const std::vector<RuleSetEntry> sets = {set("t", "geosite-cn", false, "tpl9"), set("u", "GeoSite-CN"),
                                          set("builtin_geosite_cn", "GeoSite-CN", true), set("x", "My list")};
  // Names like GeoSite-CN reduce to the tag geosite_cn whatever their letter case, while a name
  // without such a prefix gets "rs_" plus the set's id.
  auto map = rule_set_tag_map(sets, std::nullopt);
  EXPECT_EQ(map.at("geosite_cn").id, "builtin_geosite_cn");
  EXPECT_EQ(map.at("rs_x").id, "x");

  // Tags with no set behind them get a name from their prefix. "other" has no known prefix and
  // gets none, and the number 5 must not upset the walk through the list.
  const J config_sets = J::parse(R"([{"tag":"geosite_google"},{"tag":"geoip_cn"},{"tag":"rs_x"},{"tag":"other"},
                                      {"tag":"geoip_"},{"tag":5}])");
  auto names = rule_set_display_names(sets, std::nullopt, &config_sets);
  EXPECT_EQ(names.at("rs_x"), "My list");
  EXPECT_EQ(names.at("geosite_google"), "GeoSite-google");
  EXPECT_EQ(names.at("geoip_cn"), "GeoIP-CN");
  EXPECT_EQ(names.at("geoip_"), "GeoIP-");
  EXPECT_FALSE(names.contains("other"));
}

TEST(RuleSetNames, HitMatcherLabels) {
  const DisplayNames names = {{"geosite_cn", "中国域名"}};
  EXPECT_EQ(hit_matcher_label(names, ""), "默认出口");
  // Rule set names come after the other conditions, even though the text has them first.
  EXPECT_EQ(hit_matcher_label(names, "rule_set=geosite_cn && domain_suffix=a.com"), "domain_suffix: a.com / 中国域名");
  // A tag without a display name is shown as it is.
  EXPECT_EQ(hit_matcher_label(names, "rule_set=[geosite_cn other]"), "中国域名 / other");
  EXPECT_EQ(hit_matcher_label(names, " || && "), "");
  EXPECT_EQ(hit_matcher_label(names, "ip_is_private"), "ip_is_private: true");
}

TEST(RuleSetNames, ConnectionRows) {
  // The three connections are a fully filled one, one with nearly nothing set, and a rejected one
  // whose chain holds an empty name.
  clash_api::ClashConnection a;
  a.id = "c1";
  a.upload = 2048;
  a.download = 5;
  a.chains = std::vector<std::string>{"hk", "tplgrp_t_0"};
  a.rule = "rule_set=geosite_google => route(tplgrp_t_0)";
  a.metadata = clash_api::ClashConnectionMetadata{};
  a.metadata->network = "tcp";
  a.metadata->destinationIP = "1.2.3.4";
  a.metadata->destinationPort = 443;
  a.metadata->process_path = "C:\\Apps\\curl.exe";
  clash_api::ClashConnection b;
  b.rule = "final";
  clash_api::ClashConnection c;
  c.rule = "domain=x.test => reject";
  c.rulePayload = "p";
  c.chains = std::vector<std::string>{""};

  auto rows = util::rec::write(annotate_connections({a, b, c}, {}, {{"tplgrp_t_0", "节点选择"}}));
  ASSERT_EQ(rows.size(), 3u);
  // No host name was set, so the destination address and port stand in for it.
  EXPECT_EQ(rows[0]["host"], "1.2.3.4:443");
  EXPECT_EQ(rows[0]["proto"], "TCP");
  // 2048 bytes divided by 1024 give 2.0 KB.
  EXPECT_EQ(rows[0]["up"], "2.0 KB");
  EXPECT_EQ(rows[0]["process"], "curl.exe");
  EXPECT_EQ(rows[0]["classifier"], "GeoSite-google");
  EXPECT_EQ(rows[0]["behavior"], "代理");
  EXPECT_EQ(rows[0]["strategy"], "节点选择");
  EXPECT_EQ(rows[0]["out"], "hk");
  // Without metadata the host is empty and the port zero, which still has to give a row.
  EXPECT_EQ(rows[1]["host"], ":0");
  EXPECT_EQ(rows[1]["classifier"], "默认出口");
  EXPECT_EQ(rows[1]["out"], "—");
  EXPECT_EQ(rows[1]["strategy"], "—");
  EXPECT_EQ(rows[2]["behavior"], "拒绝");
  EXPECT_EQ(rows[2]["classifier"], "domain=x.test");
  // The shown name turns into a dash for an empty chain entry, while outTag below keeps the raw
  // value.
  EXPECT_EQ(rows[2]["out"], "—");
  EXPECT_EQ(rows[2]["outTag"], "");
  // Keys in the row's fixed order.
  std::vector<std::string> keys;
  // Looking up keys by name would not reveal their order, so it is collected by iterating.
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "host", "proto", "inboundType", "rule", "rulePayload", "out", "outTag",
                                            "chains", "upBytes", "downBytes", "up", "down", "ms", "process", "sourceIp",
                                            "classifier", "behavior", "strategy"}));
}

TEST(RuleSetNames, KernelRuleTextsReduceToTheGeneratedRulesKeys) {
  // The kernel joins items with blanks and lists several values in brackets; flags stand bare.
  EXPECT_EQ(matcher_atoms("domain_suffix=[a.com b.com] port=443"),
            (std::set<std::string>{"domain_suffix=a.com", "domain_suffix=b.com", "port=443"}));
  // The "&&" form splits just like the blank form, and a bare flag gains "=true", so it equals the
  // text built from a generated rule.
  EXPECT_EQ(matcher_atoms("network=udp && ip_is_private"), (std::set<std::string>{"ip_is_private=true", "network=udp"}));
}

}  // namespace
}  // namespace zephlin::rules
