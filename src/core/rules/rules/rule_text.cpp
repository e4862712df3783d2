/*
 * Takes the kernel's rule texts apart and builds the same kind of key from a route rule's JSON, so
 * that hit counts can be looked up per rule. A text is split into matcher and action, the matcher
 * is broken into a sorted set of atoms, and both together form the key. The JSON side has to spell
 * its actions exactly as the text side does, since keys are compared byte for byte.
 */
#include "core/rules/rules/rule_text.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "util/text/unicode.hpp"

namespace zephlin::rules {
namespace {

// Returns an owning copy, so a SplitRule does not depend on the text it was cut from.
std::string trimmed(std::string_view s) { return std::string(util::text::trim(s)); }

// Callers pass 7, the length of "route()", so that taking the size minus 7 characters from
// position 6 cannot underflow.
bool is_route_call(const std::string& action, std::size_t min_len) {
  return action.size() >= min_len && action.rfind("route(", 0) == 0 && action.back() == ')';
}

}  // namespace

const char* rule_action_label(RuleAction a) {
  // The order must follow RuleAction, since the enum value is the index.
  static const char* const labels[] = {"直连", "拦截", "拒绝", "代理", "DNS", "旁路", "—"};
  return labels[static_cast<int>(a)];
}

// The matcher is empty for "final", and the action is unset when the text has neither an arrow nor
// that word.
SplitRule split_rule_text(std::string_view text) {
  std::string_view t = util::text::trim(text);
  SplitRule out;
  if (auto at = t.find(" => "); at != std::string_view::npos) {
    out.matcher = trimmed(t.substr(0, at));
    std::string_view rest = t.substr(at + 4);
    // Only a bracket after a blank ends the action: "route(a) (p)" becomes "route(a)", and the
    // bracket of the call itself stays.
    if (auto paren = rest.find(" ("); paren != std::string_view::npos) rest = rest.substr(0, paren);
    out.action = trimmed(rest);
  } else if (t == "final") {
    out.action = "final";
  } else {
    out.matcher = std::string(t);
  }
  return out;
}

RuleAction classify_rule_action(std::string_view text) {
  auto split = split_rule_text(text);
  if (!split.action) return RuleAction::none;
  const std::string& a = *split.action;
  if (is_route_call(a, 7)) {
    // "route(direct)" has 13 characters, so the 6 from position 6 are "direct".
    std::string target = a.substr(6, a.size() - 7);
    if (target == "direct") return RuleAction::direct;
    if (target == "block") return RuleAction::block;
    return RuleAction::proxy;
  }
  if (a == "reject") return RuleAction::reject;
  if (a == "resolve" || a == "hijack-dns" || a == "route-options") return RuleAction::dns_or_other;
  if (a == "sniff") return RuleAction::sniff;
  // Any other action counts as proxy, "final" among them.
  return RuleAction::proxy;
}

// Yields nothing for an action that is not a route call, but an empty string for "route()".
std::optional<std::string> route_target(std::string_view text) {
  auto split = split_rule_text(text);
  if (!split.action || !is_route_call(*split.action, 7)) return std::nullopt;
  return split.action->substr(6, split.action->size() - 7);
}

namespace {

// One kernel condition item as atoms: "k=[a b c]" lists each value, a bare flag reads "=true".
void add_item_atoms(std::string_view item, std::set<std::string>& atoms) {
  if (item.empty()) return;
  const auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    // Just these two flags are completed; any other word without '=' becomes an atom unchanged.
    if (item == "ip_is_private" || item == "source_ip_is_private") {
      atoms.emplace(std::string(item) + "=true");
      return;
    }
    atoms.emplace(item);
    return;
  }
  std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    value = value.substr(1, value.size() - 2);
    std::size_t from = 0;
    // "k=[a b]" gives "k=a" and "k=b". Repeated blanks leave empty pieces that are dropped, so
    // "k=[]" adds no atom.
    while (from <= value.size()) {
      auto sp = value.find(' ', from);
      auto v = value.substr(from, sp == std::string_view::npos ? std::string_view::npos : sp - from);
      if (!v.empty()) atoms.emplace(std::string(key) + "=" + std::string(v));
      if (sp == std::string_view::npos) break;
      from = sp + 1;
    }
    return;
  }
  atoms.emplace(item);
}

// The kernel joins the items of one rule with blanks ("domain_suffix=[a b] port=443"); blanks
// inside a bracketed list belong to the list.
void add_piece_atoms(std::string_view piece, std::set<std::string>& atoms) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= piece.size(); ++i) {
    // One blank past the end closes the last item. In "domain_suffix=[a b] port=443" the blank
    // inside the list is at depth 1 and stays, and the one after ']' splits.
    const char c = i < piece.size() ? piece[i] : ' ';
    if (c == '[') ++depth;
    else if (c == ']' && depth > 0) --depth;
    else if (c == ' ' && depth == 0) {
      add_item_atoms(piece.substr(start, i - start), atoms);
      start = i + 1;
    }
  }
}

}  // namespace

std::set<std::string> matcher_atoms(std::string_view matcher) {
  std::set<std::string> atoms;
  auto pieces = [](std::string_view s, std::string_view sep, auto&& each) {
    std::size_t from = 0;
    while (true) {
      auto at = s.find(sep, from);
      each(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
      if (at == std::string_view::npos) break;
      from = at + sep.size();
    }
  };
  // Both separators feed one set, so the result does not tell alternatives from joint conditions.
  pieces(matcher, "||", [&](std::string_view alt) {
    pieces(alt, "&&", [&](std::string_view atom) {
      auto t = util::text::trim(atom);
      if (!t.empty()) add_piece_atoms(t, atoms);
    });
  });
  return atoms;
}

HitTable aggregate_rule_hits(const std::map<std::string, std::uint64_t>& by_rule_text) {
  HitTable out;
  for (const auto& [text, count] : by_rule_text) {
    auto split = split_rule_text(text);
    RuleHitKey key{matcher_atoms(split.matcher), split.action.value_or("")};
    // Texts that differ only in the order of their conditions share a key, and their counts add
    // up.
    out[std::move(key)] += count;
  }
  return out;
}

std::string route_action_text(const util::Json& rule) {
  if (rule.is_object()) {
    // The outbound goes before the action and is written as the kernel's text has it, "route(x)".
    if (auto it = rule.find("outbound"); it != rule.end() && it->is_string())
      return "route(" + it->get<std::string>() + ")";
    if (auto it = rule.find("action"); it != rule.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

RuleHitKey route_rule_hit_key(const util::Json& rule, std::set<std::string> condition_set) {
  RuleHitKey key;
  const bool has_outbound = rule.is_object() && rule.contains("outbound");
  // A rule without conditions but with an outbound gets the key that the text "final" yields: no
  // atoms, action "final". This must be worked out before the set is moved away below.
  key.action = condition_set.empty() && has_outbound ? "final" : route_action_text(rule);
  key.atoms = std::move(condition_set);
  return key;
}

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const units[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // The unit stops at GB, so larger amounts just grow: 1536 bytes read "1.5 KB" and 2 to the power
  // of 40 reads "1024.0 GB".
  while (v >= 1024.0 && unit < 2) {
    v /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[unit]);
  return buf;
}

}  // namespace zephlin::rules
