/*
 * Turns Clash rule lines into typed entries and semantic groups, and checks both stages with
 * tables. The first stage, classify_clash_rule, takes one JSON value, its zero-based position and
 * the known group names, and gives either an entry or nothing. The second, import_clash_rules,
 * does this for a whole list and returns the entries, the groups built from them and a report.
 * Entries keep zero-based positions, while the report and the fallback names count from one. The
 * cases share no state, so each can be changed alone.
 */
#include "core/subscriptions/clash_import/clash_import.hpp"
#include "util/rec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zephlin::clash_import {
namespace {

using util::Json;

// Rows are filled by position, so the order of the members matters to the whole table. A row may
// stop early, and what it leaves out stays empty or false.
struct RuleCase {
  std::string rule;
  // Expected entry; kind empty means the rule is skipped.
  std::string kind, value, policy, action, target;
  // To set a later flag, a row must spell out the earlier ones: "false, true" means no
  // confirmation but no-resolve, and "false, false, true" marks only a MATCH.
  bool confirm = false, no_resolve = false, is_match = false;
};

// Group names and built-in policies are compared with case: "Proxy" is known, while "proxy" still
// becomes a route target but asks for confirmation. In the same way "DIRECT" gives the direct
// action and "direct" is taken as an unknown group name.
TEST(ClashRuleClassification, Rules) {
  const GroupNames groups = {"Proxy", "Streaming"};
  // One trailing no-resolve is taken off first, then the last piece is the policy. For
  // DOMAIN-REGEX everything between stays the value, commas and spaces included: "(x|y),z{2,}"
  // survives whole. AND also keeps its commas but trims the pieces, whereas OR is unknown and
  // keeps just its second piece, "((DOMAIN". With two trailing no-resolve pieces the second one is
  // removed and the first becomes the policy.
  const std::vector<RuleCase> cases = {
      {"DOMAIN-SUFFIX,google.com,Proxy", "domain_suffix", "google.com", "Proxy", "route", "Proxy"},
      {"DOMAIN-SUFFIX,google.com,proxy", "domain_suffix", "google.com", "proxy", "route", "proxy", true},
      {"DOMAIN-SUFFIX,google.com,Unknown", "domain_suffix", "google.com", "Unknown", "route", "Unknown", true},
      {"domain-keyword, netflix ,DIRECT", "domain_keyword", "netflix", "DIRECT", "direct", ""},
      {"Domain,a.com,Streaming", "domain", "a.com", "Streaming", "route", "Streaming"},
      {"DOMAIN-REGEX,^a.*$,REJECT", "domain_regex", "^a.*$", "REJECT", "reject", ""},
      {"DOMAIN-REGEX,^a{1, 3}\\.com$,Proxy", "domain_regex", "^a{1, 3}\\.com$", "Proxy", "route", "Proxy"},
      {"DOMAIN-REGEX,(x|y),z{2,},DIRECT,no-resolve", "domain_regex", "(x|y),z{2,}", "DIRECT", "direct", "", false, true},
      {"IP-CIDR,192.168.0.0/16,DIRECT,no-resolve", "ip_cidr", "192.168.0.0/16", "DIRECT", "direct", "", false, true},
      {"IP-CIDR,8.8.8.0/24,DIRECT,No-Resolve", "ip_cidr", "8.8.8.0/24", "DIRECT", "direct", "", false, true},
      {"IP-CIDR,10.0.0.0/8,DIRECT", "ip_cidr", "10.0.0.0/8", "DIRECT", "direct", ""},
      {"IP-CIDR,100.64.0.0/10,REJECT", "ip_cidr", "100.64.0.0/10", "REJECT", "reject", ""},
      {"IP-CIDR,172.16.0.0/12,REJECT", "ip_cidr", "172.16.0.0/12", "REJECT", "reject", ""},
      {"IP-CIDR,172.32.0.0/16,DIRECT", "ip_cidr", "172.32.0.0/16", "DIRECT", "direct", ""},
      {"IP-CIDR,11.0.0.0/8,DIRECT", "ip_cidr", "11.0.0.0/8", "DIRECT", "direct", ""},
      {"IP-CIDR6,FE80::/10,Proxy", "ip_cidr", "FE80::/10", "Proxy", "route", "Proxy"},
      {"IP-CIDR6,fc01::/16,DIRECT", "ip_cidr", "fc01::/16", "DIRECT", "direct", ""},
      {"GEOIP,CN,DIRECT", "geo_ip", "CN", "DIRECT", "direct", ""},
      {"GEOSITE,google@cn,DIRECT", "geo_site", "google@cn", "DIRECT", "direct", ""},
      {"RULE-SET,netflix,Streaming", "rule_set", "netflix", "Streaming", "route", "Streaming"},
      {"DST-PORT,443,DIRECT", "port", "443", "DIRECT", "direct", ""},
      {"SRC-PORT,53,REJECT-DROP", "port", "53", "REJECT-DROP", "reject", ""},
      {"NETWORK,udp,REJECT", "network", "udp", "REJECT", "reject", ""},
      {"PROCESS-NAME,Telegram.exe,Proxy", "process", "Telegram.exe", "Proxy", "route", "Proxy"},
      {"PROCESS-PATH,/usr/bin/x,DIRECT", "process", "/usr/bin/x", "DIRECT", "direct", ""},
      {"MATCH,Proxy", "match", "", "Proxy", "route", "Proxy", false, false, true},
      {"MATCH", "match", "", "MATCH", "route", "MATCH", true, false, true},
      {"reject,a,reject", "unknown", "a", "reject", "route", "reject", true},
      {"DOMAIN,a.com,direct", "domain", "a.com", "direct", "route", "direct", true},
      {"AND,((DOMAIN, a.com),(NETWORK, UDP)),REJECT", "and", "((DOMAIN,a.com),(NETWORK,UDP))", "REJECT", "reject", ""},
      {"AND", "and", "", "AND", "route", "AND", true},
      {"AND,no-resolve", "and", "", "AND", "route", "AND", true, true},
      {"OR,((DOMAIN,a),(DOMAIN,b)),DIRECT", "unknown", "((DOMAIN", "DIRECT", "direct", ""},
      {"DOMAIN,a.com", "domain", "a.com", "a.com", "route", "a.com", true},
      {"DOMAIN,a.com,", "domain", "a.com", "", "route", "", true},
      {"no-resolve", "unknown", "", "", "route", "", true, true},
      {"DOMAIN,a.com,DIRECT,no-resolve,no-resolve", "domain", "a.com", "no-resolve", "route", "no-resolve", true, true},
      {"\u3000DOMAIN\u00a0,a.com\t,DIRECT", "domain", "a.com", "DIRECT", "direct", ""},
      {",a.com,DIRECT", ""},
      {"   ", ""},
  };
  for (const RuleCase& c : cases) {
    // Position 3 is arbitrary; it must come back unchanged as clashLine below.
    auto e = classify_clash_rule(Json(c.rule), 3, groups);
    // A skipped rule has no entry to look into, so the row ends here before the field checks.
    if (c.kind.empty()) {
      EXPECT_FALSE(e.has_value()) << c.rule;
      continue;
    }
    // This has to stop the test on failure, because the lines below dereference the optional.
    ASSERT_TRUE(e.has_value()) << c.rule;
    EXPECT_EQ(e->matchType, c.kind) << c.rule;
    EXPECT_EQ(e->matchValue, c.value) << c.rule;
    EXPECT_EQ(e->policy, c.policy) << c.rule;
    EXPECT_EQ(e->action, c.action) << c.rule;
    EXPECT_EQ(e->target, c.target) << c.rule;
    EXPECT_EQ(e->needsConfirmation, c.confirm) << c.rule;
    EXPECT_EQ(e->noResolve, c.no_resolve) << c.rule;
    EXPECT_EQ(e->isMatch, c.is_match) << c.rule;
    // The raw text is the input as it was given, with its spaces, even where the kind and value
    // were trimmed.
    EXPECT_EQ(e->raw, c.rule) << c.rule;
    EXPECT_EQ(e->clashLine, 3u) << c.rule;
  }
  // Only JSON strings are rules. An array is refused even when it holds a well-formed rule.
  for (const Json& other : {Json(5), Json(nullptr), Json::object(), Json::array({"DOMAIN,a,DIRECT"})})
    EXPECT_FALSE(classify_clash_rule(other, 0, groups).has_value()) << other.dump();
}

TEST(ClashRuleClassification, GroupKeysAndNames) {
  struct Case {
    std::string rule, key, name;
  };
  // Known topics are found as substrings, so "status.example.com" lands under "us". Otherwise a
  // domain or range gives the piece before its last dot: "a.b.example.org" gives "example", and
  // ".io" gives an empty key. A RULE-SET value is not split, so "x.y.z" stays whole. GEOSITE loses
  // a trailing "@cn" or "-cn", while "geolocation-!cn" stays as it is. The first letter of a
  // fallback name is raised, also outside ASCII.
  const std::vector<Case> cases = {
      {"DOMAIN-SUFFIX,youtube.com,P", "google", "Google"},
      {"DOMAIN-SUFFIX,bytedance.com,DIRECT", "google", "Google"},  // "yt" inside the name
      {"DOMAIN-SUFFIX,music.apple.com,P", "apple", "Apple"},
      {"PROCESS-NAME,Telegram.exe,P", "telegram", "Telegram"},
      {"DOMAIN-SUFFIX,t.me,P", "telegram", "Telegram"},
      {"DOMAIN-SUFFIX,twttr.com,P", "twitter", "Twitter"},
      {"DOMAIN-SUFFIX,githubusercontent.com,P", "github", "GitHub"},
      {"DOMAIN-SUFFIX,netflix.com,P", "netflix", "Netflix"},
      {"DOMAIN-SUFFIX,tiktokv.com,P", "tiktok", "TikTok"},
      {"DOMAIN,status.example.com,P", "us", "United States"},
      {"DOMAIN-SUFFIX,example.com,P", "example", "Example.com"},
      {"DOMAIN-SUFFIX,a.b.example.org,P", "example", "A.b.example.org"},
      {"DOMAIN-KEYWORD,zzz,P", "zzz", "Zzz"},
      {"DOMAIN,.io,P", "", ".io"},
      {"IP-CIDR,1.2.3.0/24,P", "3", "1.2.3.0/24"},
      {"GEOIP,CN,DIRECT", "cn", "China"},
      {"GEOIP,ZZ,DIRECT", "zz", "ZZ"},
      {"GEOSITE,google@cn,DIRECT", "google", "Google"},
      {"GEOSITE,google-cn,DIRECT", "google", "Google"},
      {"GEOSITE,geolocation-!cn,P", "geolocation-!cn", "Geolocation-!cn"},
      {"GEOSITE,-cn,P", "", "-cn"},
      {"RULE-SET,netflix,P", "netflix", "Netflix"},
      {"RULE-SET,my-list,P", "my-list", "My-list"},
      {"RULE-SET,x.y.z,P", "x.y.z", "X.y.z"},
      {"DOMAIN,ärger.example,P", "ärger", "Ärger.example"},
      {"MATCH,P", "__match__", "规则 8"},
      {"DOMAIN", "", "规则 8"},
  };
  for (const Case& c : cases) {
    // Position 7 explains the name "规则 8" in the last rows: with no value to name the group after,
    // the one-based line number is used.
    auto e = classify_clash_rule(Json(c.rule), 7, {});
    ASSERT_TRUE(e.has_value()) << c.rule;
    EXPECT_EQ(e->groupKey, c.key) << c.rule;
    EXPECT_EQ(semantic_group_name(*e), c.name) << c.rule;
  }
}

// Flattens each group to one string so that a whole list, order included, compares in one step. A
// direct group has no target and therefore ends in a bar, as in "China|direct|".
std::vector<std::string> group_names(const ClashRuleImport& r) {
  std::vector<std::string> out;
  for (const auto& g : r.groups) out.push_back(g.name + "|" + g.action + "|" + g.target);
  return out;
}

// Rules join one group only when the topic key and the action with its target agree. One topic
// with two targets therefore gives two groups of the same name.
TEST(ClashRuleImportGroups, Grouping) {
  struct Case {
    std::string what;
    std::vector<std::string> rules;
    std::vector<std::string> groups;  // name|action|target, in order
  };
  const std::vector<Case> cases = {
      {"one topic, one target", {"DOMAIN-SUFFIX,youtube.com,Proxy", "DOMAIN-KEYWORD,google,Proxy"}, {"Google|route|Proxy"}},
      {"one topic, two targets", {"DOMAIN-SUFFIX,google.com,DIRECT", "DOMAIN-SUFFIX,google.com,Proxy"},
       {"Google|direct|", "Google|route|Proxy"}},
      {"same target, different topics", {"DOMAIN-SUFFIX,netflix.com,Proxy", "DOMAIN-SUFFIX,google.com,Proxy"},
       {"Netflix|route|Proxy", "Google|route|Proxy"}},
      {"fallback keys join", {"DOMAIN-SUFFIX,example.com,Proxy", "DOMAIN-SUFFIX,example.org,Proxy"},
       {"Example.com|route|Proxy"}},
      {"cidr second-to-last piece", {"IP-CIDR,1.2.3.0/24,Proxy", "IP-CIDR,5.6.3.0/24,Proxy"}, {"1.2.3.0/24|route|Proxy"}},
      {"groups in order of first line",
       {"DOMAIN,a.example.com,Proxy", "DOMAIN-SUFFIX,google.com,Proxy", "DOMAIN,b.example.com,Proxy"},
       {"A.example.com|route|Proxy", "Google|route|Proxy"}},
      {"only the first MATCH makes the default group", {"MATCH,Proxy", "DOMAIN,google.com,Proxy", "MATCH,Other"},
       {"Google|route|Proxy", "默认策略|route|Proxy"}},
      {"no MATCH, no default group", {"GEOIP,CN,DIRECT"}, {"China|direct|"}},
      {"empty list", {}, {}},
  };
  for (const Case& c : cases) {
    // Each string becomes a JSON string here, since the importer takes JSON values and not plain
    // text.
    std::vector<Json> rules(c.rules.begin(), c.rules.end());
    const ClashRuleImport r = import_clash_rules(rules, {"Proxy"});
    EXPECT_EQ(group_names(r), c.groups) << c.what;
    for (const SemanticGroup& g : r.groups) {
      // Stops the test before front() is called on an empty list, which would be undefined.
      ASSERT_FALSE(g.matchers.empty()) << c.what;
      // Priority is the position of the first rule in the group, and the default group has 0. A
      // Google group whose first rule is at position 1 has priority 1.
      EXPECT_EQ(g.priority, g.isDefault ? 0u : g.matchers.front().clashLine) << c.what;
      EXPECT_EQ(g.isDefault, g.groupKey == "__match__") << c.what;
    }
  }
}

// All three MATCH rules are counted, but only the first makes a group. A and B are unknown and
// need confirmation, and Proxy is known, so the split is two to confirm and one converted.
TEST(ClashRuleImportGroups, TwoMatchRulesInTheReport) {
  const std::vector<Json> rules = {"MATCH,A", "MATCH,B", "MATCH,Proxy"};
  const ClashRuleImport r = import_clash_rules(rules, {"Proxy"});
  EXPECT_EQ(r.report.matchRules, 3u);
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].target, "A");
  EXPECT_TRUE(r.groups[0].needsConfirmation);
  ASSERT_EQ(r.report.confirmationItems.size(), 2u);
  EXPECT_EQ(r.report.confirmationItems[0].line, 1u);
  EXPECT_EQ(r.report.confirmationItems[1].line, 2u);
  EXPECT_EQ(r.report.confirmationItems[1].reason, "MATCH 指向未知策略组 \"B\"");
  EXPECT_EQ(r.report.autoConverted, 1u);
}

TEST(ClashRuleImportGroups, ReportExample) {
  // A private range is carried like any other: nothing else sends it direct.
  const std::vector<Json> rules = {"DOMAIN-SUFFIX,google.com,Proxy", "IP-CIDR,10.0.0.0/8,DIRECT", 5, "MATCH,Final"};
  // The number 5 at position 2 is not text and gives no entry, but it still takes up a position.
  const ClashRuleImport r = import_clash_rules(rules, {"Proxy"});
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].clashLine, 0u);
  EXPECT_EQ(r.entries[1].clashLine, 1u);
  EXPECT_EQ(r.entries[1].matchType, "ip_cidr");
  EXPECT_EQ(r.entries[1].action, "direct");
  EXPECT_EQ(r.entries[2].clashLine, 3u);
  EXPECT_EQ(group_names(r),
            (std::vector<std::string>{"Google|route|Proxy", "10.0.0.0/8|direct|", "默认策略|route|Final"}));
  EXPECT_FALSE(r.groups[0].needsConfirmation);
  EXPECT_TRUE(r.groups[2].needsConfirmation);

  // The counts add up: 2 converted, 1 to confirm and 1 skipped make the 4 rules. The line numbers
  // inside the warnings are one-based too.
  const Json expected = Json::parse(R"({
    "autoConverted": 2,
    "confirmationItems": [{"line": 4, "raw": "MATCH,Final", "reason": "MATCH 指向未知策略组 \"Final\""}],
    "matchRules": 1,
    "mergeDetails": [{"lines": [1], "name": "Google", "ruleCount": 1},
                     {"lines": [2], "name": "10.0.0.0/8", "ruleCount": 1},
                     {"lines": [4], "name": "默认策略", "ruleCount": 1}],
    "needsConfirmation": 1,
    "semanticGroups": 3,
    "skippedRules": 1,
    "totalClashRules": 4,
    "warnings": ["1 条规则无法解析，已跳过：第 3 行 5（不是文本）", "1 条规则需要手动确认目标行为"]
  })");
  // The written record keeps its own field order, so it is sorted before it is compared.
  EXPECT_EQ(util::to_sorted(util::rec::write(r.report)), expected);
  EXPECT_EQ(util::dump_compact(util::to_sorted(util::rec::write(r.report))).substr(0, 18), R"({"autoConverted":2)");
}

// With no known groups even an ordinary rule needs confirmation, and its reason is worded
// differently from that of a MATCH. Nothing was skipped, so the warning about skipped rules is
// absent.
TEST(ClashRuleImportGroups, ReasonForOtherRules) {
  const ClashRuleImport r = import_clash_rules({"DOMAIN,a.com,Nowhere"}, {});
  ASSERT_EQ(r.report.confirmationItems.size(), 1u);
  EXPECT_EQ(r.report.confirmationItems[0].reason, "target \"Nowhere\" 不是 DIRECT/REJECT，也不是已知策略组");
  EXPECT_EQ(r.report.warnings, std::vector<std::string>{"1 条规则需要手动确认目标行为"});
}

TEST(ClashRuleImportGroups, EmptyList) {
  const ClashRuleImport r = import_clash_rules({}, {});
  EXPECT_TRUE(r.entries.empty());
  EXPECT_TRUE(r.groups.empty());
  EXPECT_EQ(r.report, ClashImportReport{});
}

// Pins the order of the written keys as well as their names, so moving a field of the entry breaks
// this test.
TEST(ClashRuleImportGroups, RecordForms) {
  const ClashRuleImport r = import_clash_rules({"GEOIP,CN,DIRECT,no-resolve"}, {});
  const util::OJson entry = util::rec::write(r.entries[0]);
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"matchType", "matchValue", "policy", "action", "target", "raw", "groupKey",
                                            "clashLine", "isMatch", "needsConfirmation", "noResolve"}));
  // The no-resolve flag belongs to the single rule, so it is looked up on the matcher inside the
  // group.
  const util::OJson groups = util::rec::write(r.groups);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], "China");
  EXPECT_EQ(groups[0]["matchers"][0]["noResolve"], true);
  EXPECT_EQ(groups[0].begin().key(), "name");
}

}  // namespace
}  // namespace zephlin::clash_import
