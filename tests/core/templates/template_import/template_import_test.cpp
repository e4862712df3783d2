// Rule-set tags and the member texts of template groups.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/templates/template_import/template_import.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/templates/template_store/template_record.hpp"

namespace zephlin::template_import {
namespace {
using nlohmann::json;

// The name decides first: one starting with geosite- or geoip-, in either letter case, gives its
// own lower-cased text with that dash turned into an underscore. Otherwise an id gives the short
// "rs_tpl_" form only when its source template is the active one and its tail reads as a
// non-negative whole number. Anything else is "rs_" plus the id unchanged.
TEST(RuleSetTag, Table) {
  struct Case {
    const char* id;
    const char* name;
    std::optional<std::string> source;
    std::optional<std::string> active;
    const char* tag;
  };
  // The tail number is parsed and written out again, so +4 ends as 4 and 007 as 7. An empty tail,
  // -4 and a number too large to hold are refused, and those ids stay whole behind "rs_".
  const Case cases[] = {
      {"x1", "GeoSite-Google", std::nullopt, std::nullopt, "geosite_google"},
      {"x2", "geoip-CN", std::nullopt, std::nullopt, "geoip_cn"},
      {"x3", "geosite-", std::nullopt, std::nullopt, "geosite_"},
      {"x4", "geoip-", std::nullopt, std::nullopt, "geoip_"},
      {"x5", "geosite", std::nullopt, std::nullopt, "rs_x5"},
      {"x6", "GeoSite_Google", std::nullopt, std::nullopt, "rs_x6"},
      {"tplset_tpl_a1_3", "Ads", "tpl_a1", "tpl_a1", "rs_tpl_tpl_a1_3"},
      {"tplset_tpl_a1_3", "Ads", "tpl_a1", std::nullopt, "rs_tplset_tpl_a1_3"},
      {"tplset_tpl_a1_3", "Ads", "tpl_a1", "tpl_b", "rs_tplset_tpl_a1_3"},
      {"tplset_tpl_a1_+4", "Ads", "tpl_a1", "tpl_a1", "rs_tpl_tpl_a1_4"},
      {"tplset_tpl_a1_007", "Ads", "tpl_a1", "tpl_a1", "rs_tpl_tpl_a1_7"},
      {"tplset_tpl_a1_", "Ads", "tpl_a1", "tpl_a1", "rs_tplset_tpl_a1_"},
      {"tplset_tpl_a1_-4", "Ads", "tpl_a1", "tpl_a1", "rs_tplset_tpl_a1_-4"},
      {"tplset_tpl_a1_4x", "geosite-ads", "tpl_a1", "tpl_a1", "geosite_ads"},
      {"tplset_tpl_a1_99999999999999999999", "Ads", "tpl_a1", "tpl_a1", "rs_tplset_tpl_a1_99999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + std::string(" ") + c.name);
    RuleSetEntry e;
    e.id = c.id;
    e.name = c.name;
    e.sourceTemplateId = c.source;
    EXPECT_EQ(ruleset_store::rule_set_tag(e, c.active), c.tag);
  }
}

// The list is read as a whole: one entry without a name empties it, so the valid "A" beside it is
// lost too. A missing kind or node list is accepted and stays empty.
TEST(ImportedStrategies, UnreadableListsAreEmpty) {
  EXPECT_TRUE(imported_strategies(json::object()).empty());
  EXPECT_TRUE(imported_strategies(json{{"importedStrategies", json::object()}}).empty());
  EXPECT_TRUE(imported_strategies(json{{"importedStrategies", {{{"name", "A"}}, {{"kind", "select"}}}}}).empty());
  auto one = imported_strategies(json{{"importedStrategies", {{{"name", "A"}}}}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "A");
  EXPECT_TRUE(one[0].kind.empty());
  EXPECT_TRUE(one[0].nodeNames.empty());
}

ProxyNode node(const char* id, const char* name) {
  ProxyNode n;
  n.id = id;
  n.name = name;
  n.type = "trojan";
  n.server = "s.example";
  return n;
}

// Expected results follow this order. The spaces around "HK Fallback" matter: matching ignores
// them, while a tag taken from the name keeps them.
const std::vector<ProxyNode> kNodes = {node("h1", "香港 01"), node("j1", "日本 Tokyo"), node("u1", "US Seattle"),
                                       node("h2", " HK Fallback "), node("r1", "Russia 1")};

TEST(MemberNodes, Table) {
  struct Case {
    const char* member;
    std::vector<std::string> ids;
  };
  // A region word has to stand alone, so HKG selects nothing and the "us" within Russia does not
  // reach u1. A region matches across languages: HK-Premium finds both 香港 01 and HK Fallback. Two
  // regions in one text give the union, in node order.
  const Case cases[] = {
      {"  hk fallback ", {"h2"}},                    // exact name wins over "all" in "fallback"
      {"Fallback", {"h1", "j1", "u1", "h2", "r1"}},  // "all" inside a word: every node
      {"HK-Premium", {"h1", "h2"}},
      {"HKG", {}},
      {"香港节点", {"h1", "h2"}},
      {"USA", {"u1"}},
      {"Russia", {}},
      {"日本 and US", {"j1", "u1"}},
      {"nothing here", {}},
  };
  const MemberMatcher matcher(kNodes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    std::vector<std::string> ids;
    // match() returns positions in the node list the matcher was built from, so they index kNodes
    // directly.
    for (std::size_t i : matcher.match(c.member)) ids.push_back(kNodes[i].id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(GroupMembers, ResolveAndExpand) {
  // A and B name each other, and the third group shares its name with node h1. The first list also
  // reaches the same nodes twice, through 香港 and HK, and they must appear once in the result.
  std::vector<LayerStrategy> groups = {
      {"A", "select", {"B", "香港", "direct", "Reject-Drop", "HK"}},
      {"B", "url-test", {"A", "日本", "香港 01"}},
      {"香港 01", "select", {"US"}},
  };
  const std::map<std::string, std::string> tags = {{"h1", "HK-1"}};
  // B becomes the tag of group index 1. 香港 gives h1 by its mapped tag and h2, which has no
  // mapping, by its plain name. Reject-Drop becomes "block".
  EXPECT_EQ(resolve_group_members(groups, 0, "t", kNodes, tags),
            (std::vector<std::string>{"tplgrp_t_1", "HK-1", " HK Fallback ", "direct", "block"}));
  EXPECT_EQ(resolve_group_members(groups, 1, "t", kNodes, {}),
            (std::vector<std::string>{"tplgrp_t_0", "日本 Tokyo", "tplgrp_t_2"}))
      << "a name that is a group and a node is the group";
  // An index past the last group gives an empty list, not a failure.
  EXPECT_TRUE(resolve_group_members(groups, 7, "t", kNodes, {}).empty());
  // The hash-map form answers the same; a special is told by its case mapping (a dotless ı upper-cases
  // to I), never by a text with a space or a digit in it.
  const std::unordered_map<std::string, std::string> hashed(tags.begin(), tags.end());
  const MemberMatcher matcher(kNodes);
  EXPECT_EQ(resolve_group_members(groups, 0, "t", matcher, hashed), resolve_group_members(groups, 0, "t", kNodes, tags));
  const std::vector<LayerStrategy> specials = {{"S", "select", {"d\u0131rect", "rEjEcT", "DIRECT 1", "reject-drop"}},
                                               {"DIRECT 1", "select", {}}};
  // "reject-drop" also means "block", which "rEjEcT" has already added, so three tags come from
  // four members.
  EXPECT_EQ(resolve_group_members(specials, 0, "t", matcher, hashed), (std::vector<std::string>{"direct", "block", "tplgrp_t_1"}));
  std::set<std::size_t> visited;
  // Expansion is depth first: A enters B, where A is already visited and skipped, 日本 adds j1 and
  // the group 香港 01 adds u1. Only then does A's own 香港 add h1 and h2. direct and Reject-Drop add
  // no node.
  EXPECT_EQ(expand_group_nodes(groups, 0, kNodes, visited), (std::vector<std::string>{"j1", "u1", "h1", "h2"}));
  // The visited set is filled by each call and has to be cleared, or groups seen in the previous
  // expansion would be skipped.
  visited.clear();
  EXPECT_EQ(expand_group_nodes(groups, 1, kNodes, visited), (std::vector<std::string>{"h1", "h2", "j1", "u1"}));
  visited.clear();
  EXPECT_TRUE(expand_group_nodes(groups, 9, kNodes, visited).empty());
}

}  // namespace
}  // namespace zephlin::template_import
