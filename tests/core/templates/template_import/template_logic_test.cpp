/*
 * Checks how a rule line built from AND, OR and NOT is turned into flat rules. AND and OR lines
 * are spread into alternatives, each a list of conditions that must hold together, while a NOT
 * line becomes one inverted rule with its own "and" or "or" logic. The tables compare results as
 * short text made by a shared helper, and failures by the start of their message. The last test
 * covers the limits on the number of rules and on nesting.
 */
#include "core/templates/template_import/template_logic.hpp"

#include <gtest/gtest.h>

namespace zephlin::template_import {
namespace {

// Each alternative written as "cond&cond", alternatives joined by " | "; a rule set as "set:TYPE=VALUE".
std::string shape(const std::vector<Alternative>& alternatives) {
  std::string out;
  for (const auto& a : alternatives) {
    if (!out.empty()) out += " | ";
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out += "&";
      // A condition is either a plain type and value or a reference to a rule set; set is read
      // only when plain is empty, so one of them must be filled.
      out += a[i].plain ? a[i].plain->type + "=" + a[i].plain->value : "set:" + a[i].set->type + "=" + a[i].set->value;
    }
  }
  return out;
}

// OR adds alternatives and AND combines those of its parts, with the first part varying slowest:
// ports 1 and 2 with domains x and y give 1x, 1y, 2x, 2y. One child that cannot be converted fails
// the whole line.
TEST(TemplateLogic, LogicalLinesSpreadIntoAlternatives) {
  struct Case {
    const char* line;
    const char* want;  // the shape, or the reason's start prefixed with "!"
  };
  const Case cases[] = {
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),Proxy", "域名=a.com&网络类型=udp"},
      {"OR,((DOMAIN,a.com),(DST-PORT,443)),Proxy,no-resolve", "域名=a.com | 端口=443"},
      {"OR,((DOMAIN,a),(AND,((DOMAIN-SUFFIX,b),(NETWORK,TCP)))),X", "域名=a | 域名后缀=b&网络类型=tcp"},
      {"AND,((OR,((DST-PORT,1),(DST-PORT,2))),(OR,((DOMAIN,x),(DOMAIN,y)))),X",
       "端口=1&域名=x | 端口=1&域名=y | 端口=2&域名=x | 端口=2&域名=y"},
      {"and, ( (IP-CIDR,1.2.3.0/24,src) , (GEOIP,LAN) ),X", "源 IP/网段=1.2.3.0/24&私有 IP=true"},
      {"AND,((GEOSITE,google),(RULE-SET,ads),(GEOIP,CN)),X", "set:GEOSITE=google&set:RULE-SET=ads&set:GEOIP=CN"},
      {"AND,((DOMAIN-REGEX,^(a|b)\\.com$),(NETWORK,UDP)),X", "域名正则=^(a|b)\\.com$&网络类型=udp"},
      {"AND,((DOMAIN,a),(NOT,((NETWORK,UDP)))),X", "!NOT 只能作为整条规则"},
      {"OR,((NOT,((DOMAIN,a))),(DOMAIN,b)),X", "!NOT 只能作为整条规则"},
      {"AND,((IN-PORT,7890),(DOMAIN,a)),X", "!子规则类型 IN-PORT"},
      {"AND,((DOMAIN,a),(NETWORK,UDP),X", "!括号不完整"},
      {"AND,(),X", "!没有子规则"},
      {"AND,((DOMAIN)),X", "!子规则「DOMAIN」缺少值"},
      {"AND,((NETWORK,icmp)),X", "!子规则类型 NETWORK"},
  };
  for (const Case& c : cases) {
    auto got = logical_alternatives(c.line);
    if (c.want[0] == '!') {
      // The streamed text is evaluated only when the assertion fails, which is when got holds a
      // value, so dereferencing it here is valid.
      ASSERT_FALSE(got.ok()) << c.line << " gave " << shape(*got);
      // want + 1 steps over the "!" mark, and rfind at position 0 tests for a prefix, so a reason
      // may carry further detail after it.
      EXPECT_EQ(got.error().rfind(c.want + 1, 0), 0u) << c.line << ": " << got.error();
    } else {
      ASSERT_TRUE(got.ok()) << c.line << ": " << got.error();
      EXPECT_EQ(shape(*got), c.want) << c.line;
    }
  }
}

// A NOT line is the one rule it inverts: its conditions, all ("and") or any ("or") of them.
TEST(TemplateLogic, NotLinesInvertOneRule) {
  struct Case {
    const char* line;
    const char* want;  // "logic:shape", or the reason's start prefixed with "!"
  };
  // An OR below NOT fits one rule only while each branch is a single condition. A branch that is
  // an AND of two would need both kinds of logic at once, so it is refused.
  const Case cases[] = {
      {"NOT,((DOMAIN,a.com)),X", "and:域名=a.com"},
      {"not , ((GEOSITE,google)),X,no-resolve", "and:set:GEOSITE=google"},
      {"NOT,((AND,((DOMAIN,a),(NETWORK,UDP)))),X", "and:域名=a&网络类型=udp"},
      {"NOT,((OR,((DOMAIN,a),(DST-PORT,443)))),X", "or:域名=a&端口=443"},
      {"NOT,((OR,((DOMAIN,a),(AND,((DOMAIN,b),(NETWORK,TCP)))))),X", "!NOT 内的组合无法写成一条规则"},
      {"NOT,((DOMAIN,a),(DOMAIN,b)),X", "!NOT 只能有一条子规则"},
      {"NOT,((NOT,((DOMAIN,a)))),X", "!NOT 只能作为整条规则"},
      {"NOT,((IN-PORT,7890)),X", "!子规则类型 IN-PORT"},
      {"NOT,((DOMAIN,a),X", "!括号不完整"},
  };
  for (const Case& c : cases) {
    auto got = negated_rule(c.line);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got.ok()) << c.line;
      EXPECT_EQ(got.error().rfind(c.want + 1, 0), 0u) << c.line << ": " << got.error();
      // Counting fails on the same lines that negated_rule refuses.
      EXPECT_FALSE(logical_rule_count(c.line).ok()) << c.line;
    } else {
      ASSERT_TRUE(got.ok()) << c.line << ": " << got.error();
      // shape() takes a list of alternatives, so the conditions are wrapped as one; this is why
      // even "or" conditions appear joined by "&".
      EXPECT_EQ(got->logic + ":" + shape({got->conditions}), c.want) << c.line;
      auto count = logical_rule_count(c.line);
      ASSERT_TRUE(count.ok()) << c.line;
      EXPECT_EQ(*count, 1u) << c.line;
    }
  }
  // Outside NOT the count is the number of alternatives, here one for each OR branch.
  auto two = logical_rule_count("OR,((DOMAIN,a),(DOMAIN,b)),X");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, 2u);
}

TEST(TemplateLogic, SpreadingIsBounded) {
  // Six ORs of two under one AND would be 64 rules.
  std::string line = "AND,(";
  for (int i = 0; i < 6; ++i) line += std::string(i ? "," : "") + "(OR,((DST-PORT,1),(DST-PORT,2)))";
  line += "),X";
  auto got = logical_alternatives(line);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "展开后规则过多");

  // Each of the 40 levels has a single child, so there is only one alternative and it is the depth
  // that is refused, not the number of rules.
  std::string deep = "DOMAIN,a";
  for (int i = 0; i < 40; ++i) deep = "AND,((" + deep + "))";
  auto nested = logical_alternatives(deep + ",X");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "嵌套过深");

  // The type is trimmed and upper-cased; a line of an ordinary rule type gives an empty text.
  EXPECT_EQ(logical_type(" or ,((DOMAIN,a)),X"), "OR");
  EXPECT_EQ(logical_type("DOMAIN,a,X"), "");
}

}  // namespace
}  // namespace zephlin::template_import
