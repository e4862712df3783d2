/*
 * Checks how an imported template record is turned into rules, rule sets and strategies. Semantic
 * groups, when present, decide the result; otherwise the raw rule lines are used. Clock, nodes and
 * base addresses are fixed, so the output can be compared value by value. The ids are built from
 * the template id and a position, which lets a second conversion replace the results of the first.
 */
#include "core/templates/template_import/template_convert.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixed_clock.hpp"

namespace zephlin::template_import {
namespace {

using util::Json;

// Four different hosts, so an expected address shows which base the conversion picked.
const RuleSetBases kBases{"https://site.test", "https://ip.test", "https://iplist.test", "https://lists.test"};

// The import time is a parameter with a default because it turns up again as updatedAt of the rule
// sets, while createdAt of the rules comes from the clock.
TemplateRecord record(const std::string& id, Json layers, const std::string& imported_at = "2026-01-01T00:00:00+00:00") {
  TemplateRecord r;
  r.id = id;
  r.name = "T";
  r.mode = "whitelist";
  r.importedAt = imported_at;
  r.ruleLayers = util::JsonValue(std::move(layers));
  return r;
}

std::vector<ProxyNode> nodes() {
  std::vector<ProxyNode> out;
  for (const char* n : {"HK 01", "JP 01"}) {
    ProxyNode p;
    // The id differs from the name, so the tests can see that node names in a template are
    // resolved to node ids.
    p.id = std::string("n-") + n;
    p.name = n;
    p.type = "trojan";
    p.server = "s.example";
    p.port = 443;
    out.push_back(p);
  }
  return out;
}

// The three lists are what the user already has; by default they are empty. Passing an earlier
// result here imitates a second import.
Converted run(const TemplateRecord& rec, std::vector<UserRule> rules = {}, std::vector<RuleSetEntry> sets = {},
              std::vector<Strategy> strategies = {}) {
  auto clock = test::FixedClock::at_ms(1000);
  return convert(std::move(rules), std::move(sets), std::move(strategies), rec, nodes(), clock, kBases);
}

// Mixes usable and unusable input: an unsupported matcher type, a rule set name in other letter
// case, a target no strategy has, a subscription name that is a number, and a rule line that must
// be ignored because semantic groups exist.
const Json kSemantic = Json::parse(R"({
  "importedStrategies": [{"name":"Proxy","kind":"select","nodeNames":["HK 01","JP 01"]},
                         {"name":"Auto","kind":"url-test","nodeNames":["JP 01"]}],
  "importedRuleSets": [{"name":"Ads","url":"https://x.test/meta-rules-dat@meta/ads.mrs"},
                       {"name":"Other","url":null}],
  "semanticGroups": [
    {"name":"默认","priority":1,"action":"route","target":"Proxy","needsConfirmation":false,"isDefault":true,"matchers":[]},
    {"name":"Google","priority":990,"action":"route","target":"Auto","needsConfirmation":true,"isDefault":false,
     "matchers":[{"matchType":"domain_suffix","matchValue":"google.com"},{"matchType":"geo_site","matchValue":"google"},
                 {"matchType":"process","matchValue":"x"}]},
    {"name":"Ads","priority":980,"action":"reject","target":"","needsConfirmation":false,"isDefault":false,
     "matchers":[{"matchType":"rule_set","matchValue":"ADS"},{"matchType":"geo_site","matchValue":"google"}]},
    {"name":"Geo","priority":970,"action":"direct","target":"","needsConfirmation":false,"isDefault":false,
     "matchers":[{"matchType":"geo_ip","matchValue":"fr"},{"matchType":"geo_ip","matchValue":"private"},
                 {"matchType":"geo_ip","matchValue":"abc"},{"matchType":"geo_site","matchValue":"apple-cn"}]},
    {"name":"Lost","priority":960,"action":"route","target":"Nobody","needsConfirmation":false,"isDefault":false,
     "matchers":[{"matchType":"port","matchValue":"443"}]}
  ],
  "importedRules": ["DOMAIN,ignored.example,Proxy"],
  "sourceSubscriptionId": "sub_1", "sourceSubscriptionName": 5
})");

TEST(TemplateConvert, SemanticGroupsMakeClassifiersPoliciesAndRuleSets) {
  UserRule mine;
  mine.id = "mine";
  mine.type = "域名";
  mine.value = "a";
  UserRule old_tpl = mine;
  old_tpl.id = "old";
  old_tpl.sourceTemplateId = "tpl_other";
  // The rule from another template goes first in the list, so finding "mine" at the front shows
  // that it was dropped.
  auto out = run(record("tpl_a", kSemantic), {old_tpl, mine});

  // The user's own rule plus one for each of the groups 1 to 4. The default group, number 0, has
  // no matchers and makes no rule.
  ASSERT_EQ(out.rules.size(), 5u);
  EXPECT_EQ(out.rules[0].id, "mine");
  EXPECT_EQ(out.rules[1].id, "tplcls_tpl_a_g1");
  EXPECT_EQ(out.rules[1].type, "域名后缀");
  ASSERT_TRUE(out.rules[1].conditions);
  // Three matchers give two conditions, since "process" has no counterpart and is left out. The
  // rule's own type is that of its first condition.
  EXPECT_EQ(*out.rules[1].conditions, (std::vector<RuleCondition>{{"域名后缀", "google.com"}, {"规则集", "GeoSite-google"}}));
  EXPECT_EQ(out.rules[1].sourceSubscriptionId, "sub_1");
  EXPECT_FALSE(out.rules[1].sourceSubscriptionName);
  // The matcher says "ADS" and the imported set is called "Ads"; the name is matched without
  // regard to case and the imported spelling is used.
  EXPECT_EQ(*out.rules[2].conditions, (std::vector<RuleCondition>{{"规则集", "Ads"}, {"规则集", "GeoSite-google"}}));

  // Policies follow the imported strategies, then the groups' order.
  ASSERT_EQ(out.strategies.size(), 6u);
  EXPECT_EQ(out.strategies[0].id, "tplstrategy_tpl_a_0");
  EXPECT_EQ(out.strategies[0].nodeIds, (std::vector<std::string>{"n-HK 01", "n-JP 01"}));
  EXPECT_EQ(out.strategies[1].kind, "智能");
  const auto& google = out.strategies[2];
  EXPECT_EQ(google.id, "tplpolicy_tpl_a_g1");
  EXPECT_EQ(google.name, "T · Google");
  EXPECT_EQ(google.behavior, "selector");
  // Group number and strategy number are separate: this is group 1, and its target "Auto" is
  // strategy 1 only because that is its place among the imported ones.
  EXPECT_EQ(google.target, "tplgrp_tpl_a_1");
  EXPECT_EQ(google.targetStrategyId, "tplstrategy_tpl_a_1");
  EXPECT_EQ(google.needsConfirmation, true);
  EXPECT_EQ(google.priority, 990);
  EXPECT_EQ(out.strategies[3].behavior, "block");
  EXPECT_FALSE(out.strategies[3].needsConfirmation);
  EXPECT_EQ(out.strategies[4].behavior, "direct");
  // "Nobody" is not an imported strategy, so the policy falls back to index 0, "Proxy", which is
  // also the default group's target.
  EXPECT_EQ(out.strategies[5].target, "tplgrp_tpl_a_0");

  // Rule sets: imported ones not already made by a group, then the groups' own in creation order.
  std::vector<std::pair<std::string, std::optional<std::string>>> sets;
  for (const auto& s : out.rule_sets) sets.emplace_back(s.id, s.url);
  // The imported "Ads" has no tplset entry because group 2 already made it, and GeoSite-google
  // appears once although two groups use it. The addresses show the rewriting: "@meta" with .mrs
  // becomes "@sing" with .srs, "private" has its own base, "apple-cn" drops its suffix, and "abc"
  // gets no address.
  const decltype(sets) want = {
      {"tplset_tpl_a_1", std::nullopt},
      {"tplrs_tpl_a_g1_GeoSite-google", "https://site.test/geosite-google.srs"},
      {"tplrs_tpl_a_g2_Ads", "https://x.test/meta-rules-dat@sing/ads.srs"},
      {"tplrs_tpl_a_g3_GeoIP-fr", "https://ip.test/geoip-fr.srs"},
      {"tplrs_tpl_a_g3_GeoIP-private", "https://iplist.test/private.srs"},
      {"tplrs_tpl_a_g3_GeoIP-abc", std::nullopt},
      {"tplrs_tpl_a_g3_GeoSite-apple-cn", "https://site.test/geosite-apple.srs"},
  };
  EXPECT_EQ(sets, want);
  EXPECT_EQ(out.rule_sets[0].lastStatus, "待手动更新");
  EXPECT_EQ(out.rule_sets[0].name, "T · Other");
  EXPECT_EQ(out.rule_sets[5].lastStatus, "缺少 URL");
  EXPECT_EQ(out.rule_sets[1].updatedAt, "2026-01-01T00:00:00+00:00");
}

TEST(TemplateConvert, RuleLinesWhenThereAreNoSemanticGroups) {
  Json doc = Json::parse(R"({
    "importedStrategies": [{"name":"Proxy","kind":"select","nodeNames":[]},{"name":"Media","kind":"fallback","nodeNames":[]}],
    "importedRuleSets": [{"name":"P","url":"https://x.test/p.srs"}],
    "importedRules": [{"raw":"DOMAIN-SUFFIX,a.com,Media"},{"raw":"RULE-SET,P,REJECT"},{"raw":"MATCH,DIRECT"},
                      {"raw":7},{"other":1},"junk"]
  })");
  auto out = run(record("tpl_b", doc));
  // Each element of the array makes a rule, the malformed ones too, so the number in a rule id
  // equals its position in the template.
  ASSERT_EQ(out.rules.size(), 6u);
  EXPECT_EQ(out.rules[0].id, "tplrule_tpl_b_0");
  EXPECT_EQ(out.rules[0].type, "模板流分类");
  // The value is the JSON text of the raw field, quotes included. That is why the number below
  // reads 7 and a missing field reads null.
  EXPECT_EQ(out.rules[0].value, "\"DOMAIN-SUFFIX,a.com,Media\"");
  // "Media" is the second strategy, so both the outbound and the strategy id end in 1.
  EXPECT_EQ(out.rules[0].outbound, "tplgrp_tpl_b_1");
  EXPECT_EQ(out.rules[0].strategyId, "tplstrategy_tpl_b_1");
  EXPECT_EQ(out.rules[0].action, "proxy");
  EXPECT_EQ(out.rules[1].action, "block");
  // The second field of a RULE-SET line is looked up among the imported sets by name, and "P" is
  // number 0.
  EXPECT_EQ(out.rules[1].ruleSetId, "tplset_tpl_b_0");
  EXPECT_EQ(out.rules[2].action, "proxy");
  EXPECT_EQ(out.rules[2].outbound, "tplgrp_tpl_b_0");
  EXPECT_EQ(out.rules[3].value, "7");
  EXPECT_EQ(out.rules[4].value, "null");
  EXPECT_EQ(out.rules[0].createdAt, time_util::to_rfc3339_local(test::FixedClock::at_ms(1000).now()));
  EXPECT_EQ(out.strategies[1].kind, "故障转移");
  EXPECT_EQ(out.strategies[1].nodeCount, 0u);

  // With no imported group the lines follow the proxy outbound, never a group that does not exist.
  auto lone = run(record("tpl_c", Json::parse(R"({"importedRules":[{"raw":"DOMAIN,a.com,Proxy"}]})")));
  EXPECT_EQ(lone.rules[0].outbound, "proxy");
  EXPECT_FALSE(lone.rules[0].strategyId);
}

TEST(TemplateConvert, IdempotentAndReplacesEarlierTemplates) {
  auto first = run(record("tpl_a", kSemantic));
  // Feeds the first result back in. If the old entries were not removed first, each list would
  // come out with twice the length.
  auto again = run(record("tpl_a", kSemantic), first.rules, first.rule_sets, first.strategies);
  EXPECT_EQ(first.rules, again.rules);
  EXPECT_EQ(first.rule_sets, again.rule_sets);
  EXPECT_EQ(first.strategies, again.strategies);
  // An array in place of an object holds no layers, so this template adds nothing. The results of
  // tpl_a still go, which shows that the clean-up does not depend on the new template having
  // content.
  auto other = run(record("tpl_z", Json::array()), first.rules, first.rule_sets, first.strategies);
  EXPECT_TRUE(other.rules.empty());
  EXPECT_TRUE(other.rule_sets.empty());
  EXPECT_TRUE(other.strategies.empty());
}

}  // namespace
}  // namespace zephlin::template_import
