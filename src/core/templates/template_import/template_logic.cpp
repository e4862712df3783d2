/*
 * Parses Clash rule lines and rewrites the logical ones as a flat list of alternatives. A line is
 * first cut after its bracketed part, then Reader descends through it: sub_rules splits the
 * brackets, item turns one sub-rule into a leaf or recurses into logical, and logical joins the
 * results on the way back up. A NOT line takes its own path, since it must end as a single rule
 * that can be inverted. Failures travel up as util::Result errors, so a line converts whole or not
 * at all.
 */
#include "core/templates/template_import/template_logic.hpp"

#include <map>

#include "util/text/unicode.hpp"

namespace zephlin::template_import {

// Brackets are not considered, so this suits plain lines. Empty fields are kept: "DOMAIN,,x" gives
// three parts, and an empty line gives one empty part.
std::vector<std::string> rule_line_parts(std::string_view line) {
  std::vector<std::string> parts;
  for (;;) {
    const auto comma = line.find(',');
    parts.emplace_back(util::text::trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return parts;
    line.remove_prefix(comma + 1);
  }
}

namespace {

namespace text = util::text;

// Spreading an AND of ORs multiplies their sizes: past these the line is refused rather than
// becoming hundreds of rules.
constexpr std::size_t kMaxAlternatives = 32;
constexpr std::size_t kMaxConditions = 16;
// The outermost operator is depth 0 and the test is "greater than", so 17 nested operators pass
// and the 18th is refused. This bounds the recursion on hostile or broken input.
constexpr int kMaxDepth = 16;


std::string upper_head(std::string_view s) {
  return text::to_upper(text::trim(s.substr(0, s.find(','))));
}

bool is_logical(const std::string& type) { return type == "AND" || type == "OR" || type == "NOT"; }

// The index of the bracket closing the one at `open`, or npos.
std::size_t closing(std::string_view s, std::size_t open) {
  // `open` must be the index of a '('. For "((a),(b))" and 0 the depth returns to zero at index 8.
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    else if (s[i] == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Keeps no state between calls; the depth travels as an argument.
class Reader {
 public:
  // "TYPE,((a),(b),…)" (no policy): the alternatives it stands for.
  util::Result<std::vector<Alternative>> logical(std::string_view expr, int depth) {
    // A head other than OR or NOT goes down the AND path, so callers should have checked the type
    // with logical_type or is_logical.
    const std::string type = upper_head(expr);
    // Only a whole line can be inverted: the user rules carry no negation inside an AND or OR.
    if (type == "NOT") return util::err("NOT 只能作为整条规则，不能嵌在 AND/OR 之内");
    auto got = sub_rules(expr, depth);
    if (!got.ok()) return util::err(got.error());
    std::vector<std::vector<Alternative>> subs = std::move(*got);
    std::vector<Alternative> out;
    if (type == "OR") {
      for (auto& s : subs)
        for (auto& a : s) out.push_back(std::move(a));
      if (out.size() > kMaxAlternatives) return util::err("展开后规则过多");
      return out;
    }
    // AND: one alternative for every choice of one alternative per sub-rule.
    out.push_back({});
    // `out` starts with one empty alternative, without which the product would stay empty. For (a
    // or b) and (c or d) it grows from {} to {a}, {b} and then to {a,c}, {a,d}, {b,c}, {b,d}.
    for (const auto& s : subs) {
      std::vector<Alternative> next;
      for (const auto& have : out)
        for (const auto& a : s) {
          Alternative both = have;
          both.insert(both.end(), a.begin(), a.end());
          if (both.size() > kMaxConditions) return util::err("展开后条件过多");
          next.push_back(std::move(both));
          // Checked while the product grows, so an oversized one stops at its 33rd alternative
          // instead of being built first.
          if (next.size() > kMaxAlternatives) return util::err("展开后规则过多");
        }
      out = std::move(next);
    }
    return out;
  }

  // "NOT,((a))": the one rule it inverts, as conditions that must all or any hold.
  util::Result<NegatedRule> negated(std::string_view expr) {
    auto got = sub_rules(expr, 0);
    if (!got.ok()) return util::err(got.error());
    if (got->size() != 1) return util::err("NOT 只能有一条子规则");
    std::vector<Alternative>& alternatives = got->front();
    // One alternative means its conditions hold together: NOT over (a AND b) gives {a, b} with
    // "and". NOT over (a OR b) arrives as two alternatives of one condition each and gives {a, b}
    // with "or".
    if (alternatives.size() == 1) return NegatedRule{std::move(alternatives.front()), "and"};
    NegatedRule any{{}, "or"};
    for (Alternative& a : alternatives) {
      // not (A and B) or (C): no single rule of conditions says that.
      if (a.size() != 1) return util::err("NOT 内的组合无法写成一条规则");
      any.conditions.push_back(std::move(a.front()));
    }
    return any;
  }

 private:
  // The bracketed sub-rules of "TYPE,((a),(b),…)", each as its alternatives.
  util::Result<std::vector<std::vector<Alternative>>> sub_rules(std::string_view expr, int depth) {
    if (depth > kMaxDepth) return util::err("嵌套过深");
    const auto comma = expr.find(',');
    // A missing comma or bracket is passed on as npos, so the single test on `close` below covers
    // each case. That test also refuses text between the comma and the bracket, as in
    // "AND,x((a))".
    const auto open = comma == std::string_view::npos ? comma : expr.find('(', comma);
    const auto close = open == std::string_view::npos ? open : closing(expr, open);
    if (close == std::string_view::npos || !text::trim(expr.substr(comma + 1, open - comma - 1)).empty())
      return util::err("括号不完整");
    std::vector<std::vector<Alternative>> subs;
    std::string_view items = expr.substr(open + 1, close - open - 1);
    while (!text::trim(items).empty()) {
      items = text::trim(items);
      // Commas between sub-rules are skipped one at a time, so doubled or trailing ones do no
      // harm.
      if (items.front() == ',') {
        items.remove_prefix(1);
        continue;
      }
      if (items.front() != '(') return util::err("括号不完整");
      const auto end = closing(items, 0);
      if (end == std::string_view::npos) return util::err("括号不完整");
      // The sub-rule's own brackets come off here: "(DOMAIN,a.com)" reaches item as
      // "DOMAIN,a.com".
      auto sub = item(items.substr(1, end - 1), depth + 1);
      if (!sub.ok()) return util::err(sub.error());
      subs.push_back(std::move(*sub));
      items.remove_prefix(end + 1);
    }
    // Without this, "AND,()" would come out as one alternative with no conditions.
    if (subs.empty()) return util::err("没有子规则");
    return subs;
  }

  // Yields one alternative with one condition for a leaf. Logical content goes back to logical,
  // which is where a nested NOT is refused.
  util::Result<std::vector<Alternative>> item(std::string_view content, int depth) {
    const std::string type = upper_head(content);
    if (is_logical(type)) return logical(content, depth);
    const auto parts = rule_line_parts(content);
    if (parts.size() < 2 || parts[1].empty()) return util::err("子规则「" + std::string(content) + "」缺少值");
    // GEOIP,LAN is left out because it needs no rule set; it falls through to line_condition,
    // which has a matcher for it.
    if (type == "GEOIP" && text::to_lower(parts[1]) != "lan")
      return std::vector<Alternative>{{LogicCondition{std::nullopt, SetLeaf{type, parts[1]}}}};
    if (type == "GEOSITE" || type == "RULE-SET")
      return std::vector<Alternative>{{LogicCondition{std::nullopt, SetLeaf{type, parts[1]}}}};
    bool src = false;
    for (std::size_t i = 2; i < parts.size(); ++i) src = src || text::to_lower(parts[i]) == "src";
    auto c = line_condition(parts[0], parts[1], src);
    // The whole line is refused, since an AND that lost one of its conditions would match more
    // traffic than written.
    if (!c) return util::err("子规则类型 " + type + " 内核没有对应的匹配方式");
    return std::vector<Alternative>{{LogicCondition{std::move(*c), std::nullopt}}};
  }
};

}  // namespace

// The Chinese texts are the condition types stored in the rule, so they are data and not just
// display text. `src` matters for IP-CIDR and IP-CIDR6 alone, where it selects the same type that
// SRC-IP-CIDR has.
std::optional<RuleCondition> line_condition(const std::string& type_written, std::string value, bool src) {
  const std::string type = text::to_upper(type_written);
  static const std::map<std::string, const char*> labels = {
      {"DOMAIN", "域名"},           {"DOMAIN-SUFFIX", "域名后缀"}, {"DOMAIN-KEYWORD", "域名关键词"},
      {"DOMAIN-REGEX", "域名正则"}, {"SRC-IP-CIDR", "源 IP/网段"}, {"DST-PORT", "端口"},
      {"SRC-PORT", "源端口"},       {"PROCESS-NAME", "进程名"},    {"PROCESS-PATH", "进程路径"}};
  if (type == "IP-CIDR" || type == "IP-CIDR6") return RuleCondition{src ? "源 IP/网段" : "IP 地址/网段", value};
  if (type == "GEOIP" && text::to_lower(text::trim(value)) == "lan") return RuleCondition{"私有 IP", "true"};
  if (type == "NETWORK") {
    value = text::to_lower(value);
    if (value != "tcp" && value != "udp") return std::nullopt;
    return RuleCondition{"网络类型", value};
  }
  if (auto it = labels.find(type); it != labels.end()) return RuleCondition{it->second, value};
  return std::nullopt;
}

std::string logical_type(std::string_view line) {
  std::string type = upper_head(line);
  return is_logical(type) ? type : std::string();
}

namespace {
// The line without its policy and options, which follow the bracketed sub-rules.
util::Result<std::string_view> bracketed_part(std::string_view line) {
  const auto comma = line.find(',');
  const auto open = comma == std::string_view::npos ? comma : line.find('(', comma);
  const auto close = open == std::string_view::npos ? open : closing(line, open);
  if (close == std::string_view::npos) return util::err("括号不完整");
  return line.substr(0, close + 1);
}
}  // namespace

util::Result<std::vector<Alternative>> logical_alternatives(std::string_view line) {
  auto part = bracketed_part(line);
  if (!part.ok()) return util::err(part.error());
  Reader r;
  return r.logical(*part, 0);
}

util::Result<NegatedRule> negated_rule(std::string_view line) {
  auto part = bracketed_part(line);
  if (!part.ok()) return util::err(part.error());
  Reader r;
  return r.negated(*part);
}

// Runs the real conversion, so the count and the error agree with what converting the line gives.
// An AND over two ORs of two counts 4; a NOT that converts counts 1.
util::Result<std::size_t> logical_rule_count(std::string_view line) {
  if (logical_type(line) == "NOT") {
    auto n = negated_rule(line);
    if (!n.ok()) return util::err(n.error());
    return std::size_t{1};
  }
  auto a = logical_alternatives(line);
  if (!a.ok()) return util::err(a.error());
  return a->size();
}

}  // namespace zephlin::template_import
