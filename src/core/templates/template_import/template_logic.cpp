#include "core/templates/template_import/template_logic.hpp"

#include <map>

#include "util/text/unicode.hpp"

namespace zephlin::template_import {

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
constexpr int kMaxDepth = 16;


std::string upper_head(std::string_view s) {
  return text::to_upper(text::trim(s.substr(0, s.find(','))));
}

bool is_logical(const std::string& type) { return type == "AND" || type == "OR" || type == "NOT"; }

// The index of the bracket closing the one at `open`, or npos.
std::size_t closing(std::string_view s, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    else if (s[i] == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

class Reader {
 public:
  // "TYPE,((a),(b),…)" (no policy): the alternatives it stands for.
  util::Result<std::vector<Alternative>> logical(std::string_view expr, int depth) {
    if (depth > kMaxDepth) return util::err("嵌套过深");
    const std::string type = upper_head(expr);
    if (type == "NOT") return util::err("含 NOT，内核规则无法表达取反");
    const auto comma = expr.find(',');
    const auto open = comma == std::string_view::npos ? comma : expr.find('(', comma);
    const auto close = open == std::string_view::npos ? open : closing(expr, open);
    if (close == std::string_view::npos || !text::trim(expr.substr(comma + 1, open - comma - 1)).empty())
      return util::err("括号不完整");
    std::vector<std::vector<Alternative>> subs;
    std::string_view items = expr.substr(open + 1, close - open - 1);
    while (!text::trim(items).empty()) {
      items = text::trim(items);
      if (items.front() == ',') {
        items.remove_prefix(1);
        continue;
      }
      if (items.front() != '(') return util::err("括号不完整");
      const auto end = closing(items, 0);
      if (end == std::string_view::npos) return util::err("括号不完整");
      auto sub = item(items.substr(1, end - 1), depth + 1);
      if (!sub.ok()) return sub;
      subs.push_back(std::move(*sub));
      items.remove_prefix(end + 1);
    }
    if (subs.empty()) return util::err("没有子规则");
    std::vector<Alternative> out;
    if (type == "OR") {
      for (auto& s : subs)
        for (auto& a : s) out.push_back(std::move(a));
      if (out.size() > kMaxAlternatives) return util::err("展开后规则过多");
      return out;
    }
    // AND: one alternative for every choice of one alternative per sub-rule.
    out.push_back({});
    for (const auto& s : subs) {
      std::vector<Alternative> next;
      for (const auto& have : out)
        for (const auto& a : s) {
          Alternative both = have;
          both.insert(both.end(), a.begin(), a.end());
          if (both.size() > kMaxConditions) return util::err("展开后条件过多");
          next.push_back(std::move(both));
          if (next.size() > kMaxAlternatives) return util::err("展开后规则过多");
        }
      out = std::move(next);
    }
    return out;
  }

 private:
  util::Result<std::vector<Alternative>> item(std::string_view content, int depth) {
    const std::string type = upper_head(content);
    if (is_logical(type)) return logical(content, depth);
    const auto parts = rule_line_parts(content);
    if (parts.size() < 2 || parts[1].empty()) return util::err("子规则「" + std::string(content) + "」缺少值");
    if (type == "GEOIP" && text::to_lower(parts[1]) != "lan")
      return std::vector<Alternative>{{LogicCondition{std::nullopt, SetLeaf{type, parts[1]}}}};
    if (type == "GEOSITE" || type == "RULE-SET")
      return std::vector<Alternative>{{LogicCondition{std::nullopt, SetLeaf{type, parts[1]}}}};
    bool src = false;
    for (std::size_t i = 2; i < parts.size(); ++i) src = src || text::to_lower(parts[i]) == "src";
    auto c = line_condition(parts[0], parts[1], src);
    if (!c) return util::err("子规则类型 " + type + " 内核没有对应的匹配方式");
    return std::vector<Alternative>{{LogicCondition{std::move(*c), std::nullopt}}};
  }
};

}  // namespace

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

util::Result<std::vector<Alternative>> logical_alternatives(std::string_view line) {
  // The policy and options follow the bracketed sub-rules; only the bracketed part is read.
  const auto comma = line.find(',');
  const auto open = comma == std::string_view::npos ? comma : line.find('(', comma);
  const auto close = open == std::string_view::npos ? open : closing(line, open);
  if (close == std::string_view::npos) return util::err("括号不完整");
  Reader r;
  return r.logical(line.substr(0, close + 1), 0);
}

}  // namespace zephlin::template_import
