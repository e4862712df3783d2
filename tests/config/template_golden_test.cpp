// A Clash routing document imported as a template, applied, and generated: its groups keep their meaning
// (url-test, filter, DIRECT-only, REJECT-only) and its rule lines become the kernel rules the Clash
// documents describe, logical lines as logical rules; what the kernel cannot match is named.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_fixture.hpp"
#include "config/kernel_check.hpp"
#include "core/rules/rules/simulate.hpp"
#include "core/templates/template_import/template_convert.hpp"
#include "core/templates/template_import/template_parse.hpp"
#include "support/fixed_clock.hpp"
#include "util/ids.hpp"

namespace zephlin::config {
namespace {
using nlohmann::json;

// Groups are looked up by position, so their order here matters: 0 is Proxy, 1 Auto, 2 HK only, 3
// AdBlock, 4 Domestic. The number of rule lines matters too, because a test compares the converted
// count with it. The NOT line has to stay just before MATCH, since it catches nearly everything
// that reaches it.
const char* kDocument = R"({
  "proxy-groups": [
    {"name": "Proxy", "type": "select", "proxies": ["HK 01", "JP 01", "US 01"]},
    {"name": "Auto", "type": "url-test", "proxies": ["HK 01", "JP 01"]},
    {"name": "HK only", "type": "select", "include-all": true, "filter": "(?i)hk|香港"},
    {"name": "AdBlock", "type": "select", "proxies": ["REJECT"]},
    {"name": "Domestic", "type": "select", "proxies": ["DIRECT"]}
  ],
  "rules": [
    "DOMAIN-SUFFIX,ads.example,AdBlock",
    "DOMAIN-SUFFIX,cn.example,Domestic",
    "SRC-PORT,5353,Domestic",
    "AND,((DOMAIN-SUFFIX,video.example),(NETWORK,UDP)),Auto",
    "PROCESS-NAME,game.exe,HK only",
    "IN-PORT,7890,Proxy",
    "NOT,((DOMAIN,x.example)),Proxy",
    "MATCH,Proxy"
  ]
})";

// Construction runs the whole chain once, and the tests then only read the results. The node names
// must equal the names listed under "proxies" in the document, since those are what the groups
// refer to.
struct Applied {
  std::vector<ProxyNode> nodes = {test::make_node("hk", "HK 01"), test::make_node("jp", "JP 01", "jp.example"),
                                  test::make_node("us", "US 01", "us.example")};
  TemplateRecord tpl;
  template_import::Converted converted;
  json generated;
  std::vector<std::string> warnings;

  // Each step feeds the next: parse gives the template, convert turns it and the nodes into
  // strategies, rules and rule sets, and generate builds the kernel configuration from these. The
  // checks are EXPECT because gtest's ASSERT macros cannot be used in a constructor.
  explicit Applied(const char* document = kDocument) {
    auto clock = test::FixedClock::at_ms(1000);
    auto parsed = template_import::parse_template(json::parse(document), "T", std::nullopt, std::nullopt, clock,
                                                  util::random_ids());
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
    tpl = *parsed;
    // Set before the record is handed on, so convert and generate both see an active template.
    tpl.active = true;
    converted = template_import::convert({}, {}, {}, tpl, nodes, clock, template_import::default_rule_set_bases());
    ConfigInputs in = test::inputs(json::object(), nodes, converted.strategies);
    in.user_rules = converted.rules;
    in.rule_sets = converted.rule_sets;
    in.active_template = tpl;
    auto out = generate(in);
    // Confirms that generation took the template path; otherwise the group tags looked up later
    // would have no meaning.
    EXPECT_EQ(out.mode, "template");
    generated = *out.config;
    warnings = out.warnings;
  }
  // The tag is rebuilt from the template's id and the group's position because ids are random on
  // each run. If no outbound has that tag the result is a null json, so indexing it in a test
  // yields null and the comparison fails instead of throwing.
  json group(std::size_t i) const {
    const std::string tag = "tplgrp_" + tpl.id + "_" + std::to_string(i);
    for (const auto& o : generated["outbounds"])
      if (o["tag"] == tag) return o;
    return json();
  }
  // The route rules naming the outbound, without labels and ids.
  std::vector<json> rules_to(const std::string& outbound) const {
    std::vector<json> out;
    for (json r : generated["route"]["rules"]) {
      if (r.value("outbound", "") != outbound) continue;
      r.erase("source");
      r.erase("id");
      out.push_back(r);
    }
    return out;
  }
};

TEST(TemplateGolden, GroupsKeepTheirMeaning) {
  Applied s;
  const std::string url = "https://www.gstatic.com/generate_204";
  EXPECT_EQ(s.group(0)["type"], "selector");
  EXPECT_EQ(s.group(0)["outbounds"], json::array({"HK 01", "JP 01", "US 01"}));
  // Comparing the dumps makes this an exact match: an extra or missing field fails as well. Keys
  // are sorted by the json library, so their order here is immaterial, and the tag is taken from
  // the group itself because it holds a random id.
  EXPECT_EQ(s.group(1).dump(), (json{{"interval", "1m"}, {"outbounds", {"HK 01", "JP 01"}}, {"tag", s.group(1)["tag"]},
                                     {"type", "urltest"}, {"url", url}})
                                   .dump())
      << "url-test stays url-test";
  // "include-all" offers all three nodes and the pattern is in lower case, so "HK 01" matches only
  // through the (?i) flag, while "JP 01" and "US 01" drop out.
  EXPECT_EQ(s.group(2)["outbounds"], json::array({"HK 01"})) << "the filter picks the members";
  EXPECT_EQ(s.group(3)["outbounds"], json::array({"block"})) << "REJECT alone blocks";
  EXPECT_EQ(s.group(4)["outbounds"], json::array({"direct"})) << "DIRECT alone goes direct";
  EXPECT_EQ(test::kernel_check(s.generated), "");
}

TEST(TemplateGolden, RuleLinesBecomeKernelRules) {
  Applied s;
  // The advertising line ends in a block (its group holds nothing else), never at a proxy.
  bool ads_seen = false;
  for (const json& r : s.generated["route"]["rules"]) {
    // Searching the dumped text finds the domain in whichever field or nested rule carries it.
    if (r.dump().find("ads.example") == std::string::npos) continue;
    ads_seen = true;
    const std::string o = r.value("outbound", "");
    EXPECT_TRUE(o == "block" || o == s.group(3)["tag"]) << r.dump();
  }
  EXPECT_TRUE(ads_seen) << s.generated["route"]["rules"].dump();

  bool source_port = false, logical = false, process = false;
  for (const json& r : s.generated["route"]["rules"]) {
    // The contains test must come first: r is const, and reading a missing key of a const json
    // object is undefined. The port is expected as a number in an array, so the line's 5353
    // becomes [5353].
    source_port = source_port || (r.contains("source_port") && r["source_port"] == json::array({5353}));
    if (r.value("type", "") == "logical") {
      // Assigned, not or-ed, so the last logical rule in the list decides; the document supplies
      // one AND line, and the NOT line is looked for below as a plain rule with "invert".
      logical = r["mode"] == "and" && r["rules"] == json::parse(R"([{"domain_suffix":["video.example"]},{"network":["udp"]}])");
    }
    process = process || (r.contains("process_name") && r["process_name"] == json::array({"game.exe"}));
    EXPECT_FALSE(r.contains("port") && r["port"] == json::array({5353})) << "SRC-PORT is no destination port";
  }
  EXPECT_TRUE(source_port) << s.generated["route"]["rules"].dump();
  EXPECT_TRUE(logical) << s.generated["route"]["rules"].dump();
  EXPECT_TRUE(process) << s.generated["route"]["rules"].dump();

  // A NOT line is the inverted rule; what the kernel cannot match is named for the user.
  const json& rules = s.generated["route"]["rules"];
  // The position is kept, not just a flag, because the simulation below reports its match as an
  // index into the same list.
  std::optional<std::size_t> inverted;
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (rules[i].value("invert", false) && rules[i].value("domain", json()) == json::array({"x.example"})) inverted = i;
  ASSERT_TRUE(inverted) << rules.dump();
  EXPECT_EQ(rules[*inverted]["outbound"], s.group(0)["tag"]);
  rules::SimulationContext ctx;
  ctx.note = [](const std::string&) {};
  // y.example matches none of the earlier lines, so the first hit has to be the inverted rule.
  auto other = rules::first_matching_rule(rules, "y.example", ctx);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->index, *inverted) << "what the NOT line does not name is caught by it";
  auto named = rules::first_matching_rule(rules, "x.example", ctx);
  // x.example may match no rule at all or a later one; both mean the inverted rule let it pass.
  EXPECT_TRUE(!named || named->index != *inverted) << "the name a NOT line names passes it";

  const json& notes = (*s.tpl.ruleLayers)["warnings"];
  bool in_port = false, not_rule = false;
  for (const auto& w : notes) {
    in_port = in_port || w.get<std::string>().find("IN-PORT") != std::string::npos;
    not_rule = not_rule || w.get<std::string>().find("NOT") != std::string::npos;
  }
  EXPECT_TRUE(in_port) << notes.dump();
  EXPECT_FALSE(not_rule) << "a NOT line that is carried is not named: " << notes.dump();
  const json report = (*s.tpl.ruleLayers)["migrationReport"];
  // The document has eight lines and only IN-PORT is left out, which gives 7; the NOT and MATCH
  // lines count as converted.
  EXPECT_EQ(report["autoConverted"], 7) << "IN-PORT is not counted as converted: " << report.dump();
  EXPECT_EQ(test::kernel_check(s.generated), "");
}

// Nested logical lines spread into the alternatives the rule list can carry (an OR of AND rules);
// what cannot be carried, and every skipped line, is named.
TEST(TemplateGolden, NestedLogicalLinesAndPrivateRanges) {
  Applied s(R"({
    "proxy-groups": [{"name": "Proxy", "type": "select", "proxies": ["HK 01"]},
                     {"name": "Auto", "type": "url-test", "proxies": ["JP 01"]}],
    "rules": [
      "OR,((DOMAIN,a.example),(AND,((DOMAIN-SUFFIX,b.example),(NETWORK,UDP)))),Auto",
      "AND,((OR,((DST-PORT,443),(DST-PORT,8443))),(DOMAIN-KEYWORD,video)),Proxy",
      "GEOIP,LAN,DIRECT",
      "IP-CIDR,192.168.0.0/16,DIRECT",
      "AND,((DOMAIN,c.example),(NOT,((NETWORK,UDP)))),Proxy",
      "OR,((DOMAIN,d.example),(GEOSITE,google)),Auto",
      "MATCH,Proxy"
    ]
  })");
  const json& rules = s.generated["route"]["rules"];
  // Compares what a rule matches on and ignores where it leads. The rest must be equal in full, so
  // a rule with an additional condition does not count as found.
  auto has = [&](const json& want) {
    for (const json& r : rules) {
      json bare = r;
      for (const char* k : {"source", "id", "outbound", "action"}) bare.erase(k);
      if (bare == want) return true;
    }
    return false;
  };
  // The first three come from spreading: OR(a, AND(b, UDP)) leaves AND(b, UDP) as a rule of its
  // own, and AND(OR(443, 8443), video) becomes one AND per port. The last two are the GEOIP,LAN
  // and IP-CIDR lines.
  const json expected[] = {
      json::parse(R"({"type":"logical","mode":"and","rules":[{"domain_suffix":["b.example"]},{"network":["udp"]}]})"),
      json::parse(R"({"type":"logical","mode":"and","rules":[{"port":[443]},{"domain_keyword":["video"]}]})"),
      json::parse(R"({"type":"logical","mode":"and","rules":[{"port":[8443]},{"domain_keyword":["video"]}]})"),
      json::parse(R"({"ip_is_private":true})"),
      json::parse(R"({"ip_cidr":["192.168.0.0/16"]})"),
  };
  for (const json& want : expected) EXPECT_TRUE(has(want)) << want.dump() << " in " << rules.dump();
  EXPECT_NE(rules.dump().find("a.example"), std::string::npos) << rules.dump();
  EXPECT_NE(rules.dump().find("d.example"), std::string::npos) << rules.dump();
  // Dropping just the inner NOT would leave a rule for c.example that also catches UDP, the
  // traffic the line excludes, so the whole line has to be absent.
  EXPECT_EQ(rules.dump().find("c.example"), std::string::npos) << "a NOT line is not half-applied";
  // GEOIP,LAN is expressed by ip_is_private, so no rule set may be created for it.
  for (const auto& set : s.converted.rule_sets) EXPECT_EQ(set.name.find("LAN"), std::string::npos) << set.name;

  std::string notes;
  for (const auto& w : (*s.tpl.ruleLayers)["warnings"]) notes += w.get<std::string>() + "\n";
  EXPECT_EQ(notes.find("192.168.0.0/16"), std::string::npos) << notes;
  // The warning must quote the entire line and give the reason, so a change to the message's
  // wording has to be repeated here.
  EXPECT_NE(notes.find("规则「AND,((DOMAIN,c.example),(NOT,((NETWORK,UDP)))),Proxy」无法转换为内核规则（NOT 只能作为整条规则"),
            std::string::npos)
      << notes;
  // A private range goes where its line says, not to the proxy.
  rules::SimulationContext ctx;
  ctx.note = [](const std::string&) {};
  auto lan = rules::first_matching_rule(rules, "192.168.1.10", ctx);
  ASSERT_TRUE(lan) << rules.dump();
  EXPECT_EQ(rules[lan->index]["outbound"], "direct") << rules[lan->index].dump();
  EXPECT_EQ(notes.find("OR,((DOMAIN,a.example)"), std::string::npos) << "a line that is carried is not named";
  EXPECT_EQ(test::kernel_check(s.generated), "");
}

}  // namespace
}  // namespace zephlin::config
