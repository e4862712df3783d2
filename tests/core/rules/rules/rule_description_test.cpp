/*
 * Checks the descriptions of route rules made for display and the matching of rules to their hit
 * counts. A description names the kind of condition, its values, the resulting action and the
 * outbound, with tags replaced by display names where a table has them. Hits are found by reducing
 * a rule to a set of condition texts and looking that up together with its action.
 */
#include "core/rules/rules/rule_description.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zephlin::rules {
namespace {

using J = util::Json;

TEST(RuleDescription, LabelPatternAndCategoryTable) {
  const NameTable rs_names = {{"geosite_cn", "中国域名"}};
  const NameTable groups = {{"tplgrp_t_0", "节点选择"}};
  struct Row {
    J rule;
    const char* type;
    const char* pattern;
    const char* action;
    std::optional<std::string> outbound;
  };
  // The outbound decides the action: exactly "direct" or "block" keep their name, and the others,
  // "Block" and a missing one included, count as proxy. Values that are not text have no readable
  // form, so the number 3 in a rule_set list leaves an empty item after the comma, and numeric
  // ports beside a network show as question marks. A logical rule needs its mode to be recognised,
  // and a value that is no object still gets a full description.
  const Row rows[] = {
      {J::parse(R"({"domain_suffix":["example.com","example.org"],"outbound":"direct","source":"内置"})"), "域名后缀",
       "example.com, example.org", "direct", "direct"},
      {J::parse(R"({"domain":[],"outbound":"block"})"), "域名", "", "block", "block"},
      {J::parse(R"({"rule_set":[],"port":["80"],"outbound":"proxy"})"), "其它", "", "proxy", "proxy"},
      {J::parse(R"({"rule_set":"geosite_cn","port":["80"]})"), "端口", "80", "proxy", std::nullopt},
      {J::parse(R"({"rule_set":["geosite_cn",3]})"), "规则集", "中国域名, ", "proxy", std::nullopt},
      {J::parse(R"({"network":"udp","port":[3478,5349],"outbound":"block"})"), "网络端口", "udp:?, ?", "block",
       "block"},
      {J::parse(R"({"network":"udp","port":443})"), "网络端口", "udp:—", "proxy", std::nullopt},
      {J::parse(R"({"network":["tcp"],"port":["80"]})"), "网络端口", "80", "proxy", std::nullopt},
      {J::parse(R"({"type":"logical","mode":"and","rules":[{},{}],"outbound":"proxy"})"), "组合", "2 条子条件",
       "proxy", "proxy"},
      {J::parse(R"({"type":"logical","rules":[{},{}]})"), "其它", "—", "proxy", std::nullopt},
      {J::parse(R"({"action":"sniff"})"), "其它", "—", "proxy", std::nullopt},
      {J::parse(R"({"outbound":"tplgrp_t_0","domain":["a"]})"), "域名", "a", "proxy", "节点选择"},
      {J::parse(R"({"outbound":"Block"})"), "其它", "—", "proxy", "Block"},
      {J(42), "其它", "—", "proxy", std::nullopt},
  };
  for (const auto& r : rows) {
    J d = describe_rule(r.rule, 7, rs_names, groups, {});
    EXPECT_EQ(d["type"], r.type) << r.rule.dump();
    EXPECT_EQ(d["pattern"], r.pattern) << r.rule.dump();
    EXPECT_EQ(d["action"], r.action) << r.rule.dump();
    EXPECT_EQ(d["index"], 7);
    EXPECT_EQ(d["hits"], 0);
    // Without an outbound the key must be absent, not null or empty.
    if (r.outbound)
      EXPECT_EQ(d["outbound"], *r.outbound) << r.rule.dump();
    else
      EXPECT_FALSE(d.contains("outbound")) << r.rule.dump();
  }
  J plain = describe_rule(J("text"), 0, {}, {}, {});
  // The six are index, type, pattern, action, source and hits.
  EXPECT_EQ(plain.size(), 6u);
  EXPECT_EQ(plain["source"], "其它");
  // An empty source is kept and does not fall back to the default label, and members the
  // description does not know are carried over.
  J sourced = describe_rule(J::parse(R"({"source":"","domain":["a"],"mode_extra":1})"), 0, {}, {}, {});
  EXPECT_EQ(sourced["source"], "");
  EXPECT_EQ(sourced["mode_extra"], 1);
}

TEST(RuleDescription, ConditionSetsAndHits) {
  std::set<std::string> set;
  // Outbound and source are not conditions and stay out, and the repeated example.com collapses in
  // the set.
  rule_condition_set(J::parse(R"({"domain_suffix":["example.org","example.com","example.com"],"port":[443],
                                  "ip_is_private":true,"outbound":"proxy","source":"x"})"),
                     set);
  EXPECT_EQ(set, (std::set<std::string>{"domain_suffix=example.com", "domain_suffix=example.org",
                                        "ip_is_private=true", "port=443"}));
  set.clear();
  // Sub-rules are flattened into one set, and the mode leaves no trace in it.
  rule_condition_set(J::parse(R"({"type":"logical","mode":"or","rules":[{"domain":["example.com"]},
                                  {"domain":["example.com"],"network":"tcp"}]})"),
                     set);
  EXPECT_EQ(set, (std::set<std::string>{"domain=example.com", "network=tcp"}));
  set.clear();
  // Null and object elements are skipped, but an empty text still yields "domain=".
  rule_condition_set(J::parse(R"({"domain":["",null,{}],"port":-5})"), set);
  EXPECT_EQ(set, (std::set<std::string>{"domain=", "port=-5"}));

  // The key pairs the condition set with the action, so the order of conditions in a rule does not
  // matter. A rule with only an outbound has an empty set and is counted under "final".
  HitTable hits = {{{{"network=udp", "port=443"}, "reject"}, 4}, {{{}, "final"}, 9}, {{{}, "sniff"}, 2}};
  EXPECT_EQ(describe_rule(J::parse(R"({"network":"udp","port":[443],"action":"reject"})"), 0, {}, {}, hits)["hits"],
            4);
  EXPECT_EQ(describe_rule(J::parse(R"({"outbound":"proxy"})"), 0, {}, {}, hits)["hits"], 9);
  EXPECT_EQ(describe_rule(J::parse(R"({"action":"sniff"})"), 0, {}, {}, hits)["hits"], 2);
}

}  // namespace
}  // namespace zephlin::rules
