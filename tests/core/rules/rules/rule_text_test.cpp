/*
 * Pins how a rule's text is taken apart and how rule hits are keyed. A text is split at its arrow
 * into matcher and action, and the same text is also classified and searched for a route target.
 * Hits are then summed under a key of matcher atoms plus action, and a JSON route rule yields a
 * key of the same form.
 */
#include "core/rules/rules/rule_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zephlin::rules {
namespace {

TEST(RuleText, SplitClassifyAndTargetTable) {
  struct Row {
    const char* text;
    const char* matcher;
    std::optional<std::string> action;
    RuleAction cls;
    std::optional<std::string> target;
  };
  // A trailing "(payload)" is dropped after an action, but "final (x)" is no longer the bare word
  // and becomes a matcher without action. An unclosed "route(" keeps its action text yet has no
  // target, while "route()" has an empty one. An arrow with nothing after it stays in the matcher.
  const Row rows[] = {
      {"domain_suffix=a.com => route(direct) (payload)", "domain_suffix=a.com", "route(direct)", RuleAction::direct,
       "direct"},
      {"  final  ", "", "final", RuleAction::proxy, std::nullopt},
      {"final (x)", "final (x)", std::nullopt, RuleAction::none, std::nullopt},
      {"a=b => route(reject)", "a=b", "route(reject)", RuleAction::proxy, "reject"},
      {"a=b => reject", "a=b", "reject", RuleAction::reject, std::nullopt},
      {"a=b => route(block)", "a=b", "route(block)", RuleAction::block, "block"},
      {"a=b => route()", "a=b", "route()", RuleAction::proxy, ""},
      {"a=b => route(", "a=b", "route(", RuleAction::proxy, std::nullopt},
      {"a=b => route(direct", "a=b", "route(direct", RuleAction::proxy, std::nullopt},
      {"domain=x", "domain=x", std::nullopt, RuleAction::none, std::nullopt},
      {"p=1 =>  hijack-dns ", "p=1", "hijack-dns", RuleAction::dns_or_other, std::nullopt},
      {"p=1 => route-options", "p=1", "route-options", RuleAction::dns_or_other, std::nullopt},
      {"p=1 => sniff", "p=1", "sniff", RuleAction::sniff, std::nullopt},
      {"p=1 => something", "p=1", "something", RuleAction::proxy, std::nullopt},
      {"p=1 =>  (x)", "p=1", "", RuleAction::proxy, std::nullopt},
      {"p=1 => ", "p=1 =>", std::nullopt, RuleAction::none, std::nullopt},
  };
  for (const auto& r : rows) {
    auto s = split_rule_text(r.text);
    EXPECT_EQ(s.matcher, r.matcher) << r.text;
    EXPECT_EQ(s.action, r.action) << r.text;
    EXPECT_EQ(classify_rule_action(r.text), r.cls) << r.text;
    EXPECT_EQ(route_target(r.text), r.target) << r.text;
  }
  EXPECT_STREQ(rule_action_label(RuleAction::direct), "直连");
  EXPECT_STREQ(rule_action_label(RuleAction::none), "—");
}

TEST(RuleText, HitsAggregateByAtomsAndAction) {
  // Atom order, spacing, repeats and empty "||" parts do not affect the key: the first two texts
  // both reduce to {a=1, b=2}, giving 2 + 3 = 5.
  auto hits = aggregate_rule_hits({
      {"b=2 && a=1 => route(proxy)", 2},
      {"a=1 ||  b=2 && a=1 || => route(proxy)", 3},
      {"final", 5},
      {"a=1 => route(proxy) (other payload)", 7},
  });
  EXPECT_EQ(hits.size(), 3u);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((hits[{{"a=1", "b=2"}, "route(proxy)"}]), 5u);
  EXPECT_EQ((hits[{{}, "final"}]), 5u);
  EXPECT_EQ((hits[{{"a=1"}, "route(proxy)"}]), 7u);
}

TEST(RuleText, RouteRuleHitKeys) {
  using J = util::Json;
  // With no atoms an outbound rule is keyed as "final"; a non-string outbound counts as absent.
  EXPECT_EQ(route_rule_hit_key(J{{"outbound", "proxy"}}, {}), (RuleHitKey{{}, "final"}));
  EXPECT_EQ(route_rule_hit_key(J{{"outbound", "proxy"}}, {"a=1"}), (RuleHitKey{{"a=1"}, "route(proxy)"}));
  EXPECT_EQ(route_rule_hit_key(J{{"action", "sniff"}}, {}), (RuleHitKey{{}, "sniff"}));
  EXPECT_EQ(route_rule_hit_key(J{{"outbound", 3}}, {}), (RuleHitKey{{}, "final"}));
  EXPECT_EQ(route_action_text(J{{"outbound", 3}, {"action", "reject"}}), "reject");
  EXPECT_EQ(route_action_text(J::array()), "");
}

TEST(RuleText, FormatBytes) {
  // GB is the largest unit, so 1024^4 bytes reads "1024.0 GB".
  const std::pair<std::uint64_t, const char*> rows[] = {
      {0, "0 B"},         {1023, "1023 B"},        {1024, "1.0 KB"},
      {1536, "1.5 KB"},   {1048576, "1.0 MB"},     {1024ull * 1024 * 1024 * 1024, "1024.0 GB"},
  };
  for (const auto& [n, text] : rows) EXPECT_EQ(format_bytes(n), text) << n;
}

}  // namespace
}  // namespace zephlin::rules
