/*
 * Covers the translation of two kinds of rule into route rules in JSON. A user rule is turned into
 * one route rule from its type and value or from its conditions, and a group call does this for a
 * list while leaving some rules out. An imported line is split at commas, its policy is mapped to
 * an outbound, and the rule sets it needs are collected in a table passed in by the caller. Input
 * that cannot be translated gives no rule.
 */
#include "core/rules/rules/route_rules.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/rules/rule_store/user_rule.hpp"

namespace zephlin::rules {
namespace {

using util::Json;

// Action, enabled and conditions stay unset, so the type and value alone decide the translation.
UserRule one(const std::string& type, const std::string& value) {
  UserRule r;
  r.id = "r";
  r.type = type;
  r.value = value;
  return r;
}

TEST(UserRuleTranslation, SingleConditionTable) {
  // An empty want means that no rule may come out, which differs from a rule without conditions.
  struct Row {
    const char* type;
    const char* value;
    const char* want;  // the rule without action/outbound, or "" for no rule
  };
  // A domain value is trimmed but not split at commas. Ports run from 1 to 65535 and may carry a
  // plus sign or leading zeros, so "0080" gives 80 while 0, 65536 and ranges give nothing. A
  // network and port pair needs its colon, but an unreadable port is just dropped: "tcp:80:90"
  // leaves only the network. Type names must match exactly, so "Domain" or a trailing blank yields
  // no rule.
  const Row rows[] = {
      {"域名", "a.com,b.com", R"({"domain":["a.com,b.com"]})"},
      {"domain_suffix", "  x.org ", R"({"domain_suffix":["x.org"]})"},
      {"端口", " 443 ", R"({"port":[443]})"},
      {"端口", "+80", R"({"port":[80]})"},
      {"端口", "0080", R"({"port":[80]})"},
      {"端口", "0", ""},
      {"端口", "65536", ""},
      {"端口", "-1", ""},
      {"端口", "80-90", ""},
      {"源端口", "8 0", ""},
      {"网络端口", "tcp:443", R"({"network":"tcp","port":[443]})"},
      {"网络端口", ":53", R"({"port":[53]})"},
      {"网络端口", "tcp:abc", R"({"network":"tcp"})"},
      {"网络端口", "udp", ""},
      {"网络端口", "tcp:80:90", R"({"network":"tcp"})"},
      {"Domain", "a", ""},
      {"域名 ", "a", ""},
      {"组合", "a", ""},
      {"IP 段", "10.0.0.0/8", R"({"ip_cidr":["10.0.0.0/8"]})"},
      {"网络类型", "udp", R"({"network":["udp"]})"},
      {"域名", "   ", ""},
  };
  for (const auto& r : rows) {
    auto got = rule_to_route_rule(one(r.type, r.value), "P");
    if (std::string(r.want).empty()) {
      EXPECT_FALSE(got) << r.type << " " << r.value;
      continue;
    }
    ASSERT_TRUE(got) << r.type << " " << r.value;
    // Action and outbound are the same for all rows, so they are added here and not repeated in
    // the table.
    Json want = Json::parse(r.want);
    want["action"] = "route";
    want["outbound"] = "P";
    EXPECT_EQ(*got, want) << r.type << " " << r.value;
  }
}

TEST(UserRuleTranslation, ConditionsAndLogic) {
  UserRule r = one("端口", "443");
  // Conditions that are present and not empty replace the rule's own type and value: port 443 does
  // not appear in the result.
  r.conditions = std::vector<RuleCondition>{{"域名", "d.com"}};
  EXPECT_EQ(*rule_to_route_rule(r, "P"), Json::parse(R"({"action":"route","domain":["d.com"],"outbound":"P"})"));

  // An empty list counts as no conditions, so the rule's own type and value apply again.
  r.conditions = std::vector<RuleCondition>{};
  EXPECT_EQ(*rule_to_route_rule(r, "P"), Json::parse(R"({"action":"route","outbound":"P","port":[443]})"));

  r.conditions = std::vector<RuleCondition>{{"域名", "d.com"}, {"端口", "443"}};
  r.logic = "and";
  EXPECT_EQ(*rule_to_route_rule(r, "P"), Json::parse(R"({"action":"route","mode":"and","outbound":"P",
                                                        "rules":[{"domain":["d.com"]},{"port":[443]}],"type":"logical"})"));
  // Only the exact lower-case "and" gives that mode; other texts, even "AND", fall back to "or".
  for (const char* logic : {"AND", "or", ""}) {
    r.logic = logic;
    EXPECT_EQ((*rule_to_route_rule(r, "P"))["mode"], "or") << logic;
  }
  // The blank domain yields nothing, and the single condition left is written flat, without a
  // logical wrapper.
  r.conditions = std::vector<RuleCondition>{{"域名", "  "}, {"端口", "443"}};
  EXPECT_EQ(*rule_to_route_rule(r, "P"), Json::parse(R"({"action":"route","outbound":"P","port":[443]})"));
}

TEST(UserRuleTranslation, RuleSetReferencesAndTheGroup) {
  // Maps display names to the tags that route rules refer to.
  const NameToTag names = {{"GeoSite-CN", "geosite_cn"}, {"My list", "rs_1"}};
  // A bare "cn" in either letter case finds the entry whose name is GeoSite-CN, so the prefix may
  // be left off.
  for (const char* ref : {"GeoSite-CN", "cn", "CN"})
    EXPECT_EQ(ruleset_ref_names(one("规则集", ref), names).value, "geosite_cn") << ref;
  // The full name in another letter case is not looked up this way and stays as written.
  EXPECT_EQ(ruleset_ref_names(one("规则集", "geosite-cn"), names).value, "geosite-cn");
  // Values of other types pass through even when they look like a rule set reference.
  EXPECT_EQ(ruleset_ref_names(one("域名", "cn"), names).value, "cn");

  UserRule plain = one("域名", "a.com");
  plain.id = "plain";
  // Copied before the action is set below, so this rule has no action at all, whereas "plain" has
  // an empty one. The group treats the two differently.
  UserRule no_action = plain;
  no_action.id = "none";
  plain.action = "";
  UserRule classifier = plain;
  classifier.id = "cls";
  UserRule off = plain;
  off.id = "off";
  off.enabled = false;
  UserRule block = one("rule_set", "My list");
  block.id = "blk";
  block.action = "block";
  // Two of five remain: "none" has no action, "cls" is in the set of ids to leave out, and "off"
  // is disabled.
  auto group = user_rule_group({no_action, plain, classifier, off, block}, {"cls"}, names, "proxy");
  ASSERT_EQ(group.size(), 2u);
  // An empty action routes to the default outbound passed in, here "proxy".
  EXPECT_EQ(group[0], Json::parse(R"({"action":"route","domain":["a.com"],"id":"plain","outbound":"proxy"})"));
  EXPECT_EQ(group[1], Json::parse(R"({"action":"route","id":"blk","outbound":"block","rule_set":["rs_1"]})"));
}

TEST(ImportedRuleTranslation, LineTable) {
  // The key "direct" in lower case is a policy of its own, so a line ending in "direct" goes to
  // tplgrp_t_1 while "DIRECT" means the built-in outbound.
  const std::map<std::string, std::string> policies = {{"Proxy", "tplgrp_t_0"}, {"direct", "tplgrp_t_1"}};
  const std::map<std::string, std::string> providers = {{"X", "rs_tpl_t_0"}};
  struct Row {
    const char* line;
    const char* want;  // "" for no rule
  };
  // A missing or unknown policy falls back to D; " DIRECT" with its leading blank is unknown in
  // that sense. Blanks stay part of a domain but are trimmed from an address. The src option turns
  // ip_cidr into source_ip_cidr. An AND line is a flat list of names and values that merge into
  // one rule, so "DST-PORT 443, NETWORK UDP" gives both port and network, while the form with
  // parentheses is refused.
  const Row rows[] = {
      {"domain-suffix,example.com,DIRECT", R"({"domain_suffix":["example.com"],"outbound":"direct"})"},
      {"DOMAIN-SUFFIX,example.com,direct", R"({"domain_suffix":["example.com"],"outbound":"tplgrp_t_1"})"},
      {"DOMAIN, example.com, DIRECT", R"({"domain":[" example.com"],"outbound":"D"})"},
      {" DOMAIN,example.com,DIRECT", ""},
      {"DOMAIN,example.com", R"({"domain":["example.com"],"outbound":"D"})"},
      {"DOMAIN", ""},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", R"({"ip_cidr":["10.0.0.0/8"],"outbound":"direct"})"},
      {"IP-CIDR,10.0.0.0/8,DIRECT,src,no-resolve", R"({"source_ip_cidr":["10.0.0.0/8"],"outbound":"direct"})"},
      {"IP-CIDR6, ::1/128 ,REJECT", R"({"ip_cidr":["::1/128"],"outbound":"block"})"},
      {"GEOIP,CN,DIRECT,no-resolve", R"({"outbound":"direct","rule_set":["geoip_cn"]})"},
      {"GEOIP,LAN,DIRECT", R"({"ip_is_private":true,"outbound":"direct"})"},
      {"GEOIP,private,DIRECT", ""},
      {"GEOSITE,geolocation-!cn,Proxy", ""},
      {"GEOSITE,category-ads-all,REJECT", R"({"outbound":"block","rule_set":["geosite_category-ads-all"]})"},
      {"GEOSITE,private,DIRECT", R"({"domain_suffix":["localhost","local","lan","home"],"outbound":"direct"})"},
      {"GEOSITE,Apple-CN,Proxy", R"({"outbound":"tplgrp_t_0","rule_set":["geosite_apple-cn"]})"},
      {"RULE-SET,X,Proxy", R"({"outbound":"tplgrp_t_0","rule_set":["rs_tpl_t_0"]})"},
      {"RULE-SET,Y,Proxy", ""},
      {"MATCH,DIRECT", ""},
      {"PROCESS-NAME,app.exe,REJECT-DROP", R"({"outbound":"block","process_name":["app.exe"]})"},
      {"AND,DST-PORT 443, NETWORK UDP,REJECT", R"({"network":"udp","outbound":"block","port":[443]})"},
      {"AND,dst-port +443,,DIRECT", R"({"outbound":"direct","port":[443]})"},
      {"AND,((DST-PORT,443),(NETWORK,UDP)),REJECT", ""},
      {"AND", ""},
      {"AND,no-resolve", ""},
      {"AND,REJECT", ""},
      {"AND,DST-PORT 443 geoip,cn,REJECT", ""},
      {"AND,DST-PORT 0,REJECT", ""},
      {"AND,DST-PORT 70000,REJECT", ""},
      // Conditions the rule cannot carry would make it wider than the line: no rule at all.
      {"AND,DST-PORT 443 DOMAIN-SUFFIX example.com,REJECT", ""},
      {"AND,NETWORK icmp DST-PORT 443,REJECT", ""},
  };
  for (const auto& r : rows) {
    // A fresh table for each row shows that a refused line leaves no request behind for a rule set
    // that no rule uses.
    RuleSetRequests requests;
    auto got = convert_imported_rules(r.line, policies, providers, "D", requests);
    if (std::string(r.want).empty()) {
      EXPECT_FALSE(got) << r.line << " gave " << (got ? got->dump() : "");
      EXPECT_TRUE(requests.empty()) << r.line;
      continue;
    }
    ASSERT_TRUE(got) << r.line;
    Json want = Json::parse(r.want);
    want["action"] = "route";
    EXPECT_EQ(*got, want) << r.line;
  }

  // One table is shared by three lines and ends with two entries, because Apple-CN and apple-cn
  // reduce to the same tag.
  RuleSetRequests requests;
  convert_imported_rules("GEOSITE,Apple-CN,Proxy", policies, providers, "D", requests);
  convert_imported_rules("GEOSITE,apple-cn,DIRECT", policies, providers, "D", requests);
  convert_imported_rules("GEOIP,cn,DIRECT", policies, providers, "D", requests);
  EXPECT_EQ(requests.size(), 2u);
  // The file stem cannot be derived from the tag by swapping the separator: geosite_apple-cn is
  // stored as geosite-apple, so the request carries both.
  EXPECT_EQ(requests["geosite_apple-cn"], Json::parse(R"({"file_stem":"geosite-apple","tag":"geosite_apple-cn"})"));
  EXPECT_EQ(requests["geoip_cn"], Json::parse(R"({"file_stem":"geoip-cn","tag":"geoip_cn"})"));
}

}  // namespace
}  // namespace zephlin::rules
