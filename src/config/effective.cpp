#include "config/effective.hpp"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "config/dns.hpp"
#include "config/outbound.hpp"
#include "core/strategies/strategy_engine/resolve.hpp"
#include "core/kernel/daemon/kernel_mark.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/templates/template_import/template_import.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::config {
namespace effective {
namespace {
using util::Json;
using namespace std::string_view_literals;

// Tags the plans and layers give their own outbounds; a node of such a name gets another tag.
bool reserved_tag(std::string_view t) {
  return t == "direct" || t == "block" || t == "strategy" || t == "default-pool";
}

Json direct_outbound() { return Json{{"tag", "direct"}, {"type", "direct"}}; }
Json block_outbound() { return Json{{"tag", "block"}, {"type", "block"}}; }

const std::set<std::string_view> kLogLevels = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

void dedupe_keep_first(std::vector<std::string>& list) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto& s : list)
    if (seen.insert(s).second) out.push_back(std::move(s));
  list = std::move(out);
}

}  // namespace

// ---- generation ----

Generation::Generation(const ConfigInputs& inputs) : in(inputs), settings(inputs.settings) {
  const auto& nodes = in.nodes;
  tags_.reserve(nodes.size());
  outbounds_.resize(nodes.size());
  converted_.assign(nodes.size(), 0);
  usable_.assign(nodes.size(), -1);
  built_.resize(nodes.size());
  by_id_.reserve(nodes.size());
  by_tag_.reserve(nodes.size());
  // by_tag_ holds every tag given so far, so it also keeps them unique.
  auto used = [&](std::string_view t) { return reserved_tag(t) || by_tag_.contains(t); };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const ProxyNode& n = nodes[i];
    const std::string* t = &n.name;
    if (n.name.empty() || reserved_tag(n.name) || !by_tag_.emplace(n.name, i).second) {
      std::string own = n.name.empty() ? n.server + ":" + std::to_string(n.port) : n.name;
      if (used(own)) own = (n.name.empty() ? own : n.name) + " (" + n.server + ":" + std::to_string(n.port) + ")";
      while (used(own)) own += "*";
      t = &own_tags_.emplace_back(std::move(own));
      by_tag_.emplace(*t, i);
    }
    tags_.push_back(t);
    by_id_[n.id] = i;
  }
}

const std::optional<Json>& Generation::outbound(std::size_t i) {
  if (!converted_[i]) {
    converted_[i] = 1;
    auto c = built_[i] ? std::move(*built_[i]) : outbound::node_to_outbound(in.nodes[i], usable_[i] == 1);
    built_[i].reset();
    for (auto& w : c.warnings) warn(std::move(w));
    if (c.outbound)
      if (auto tag = missing_kernel_tag(*c.outbound, in.kernel_tags)) {
        warn("节点「" + in.nodes[i].name + "」需要内核构建标签 " + *tag + "，当前内核没有，已跳过");
        c.outbound.reset();
      }
    usable_[i] = c.outbound ? 1 : 0;  // no outbound only when the kernel cannot run the node
    if (c.outbound) {
      if (tag(i) != in.nodes[i].name || !c.companions.empty())
        outbound::retag(c, tag(i), [this](const std::string& t) { return reserved_tag(t) || by_tag_.contains(t); });
      outbounds_[i] = std::move(c.outbound);
      if (!c.companions.empty()) companions_[i] = std::move(c.companions);
    }
  }
  return outbounds_[i];
}

std::optional<Json> Generation::take_outbound(std::size_t i) {
  (void)outbound(i);
  std::optional<Json> o = std::move(outbounds_[i]);
  outbounds_[i].reset();
  converted_[i] = 0;  // its warnings are said already; say() keeps them once
  return o;
}

bool Generation::usable(std::size_t i) {
  // A missing build tag shows only in the built outbound.
  if (usable_[i] < 0 && may_lack_kernel_tag(in.nodes[i].type, in.kernel_tags)) (void)outbound(i);
  if (usable_[i] < 0) {
    // Testing a node costs most of building it, and a usable node is written next: keep what was built
    // for outbound(), which says its warnings when the node is written.
    built_[i] = outbound::node_to_outbound(in.nodes[i]);
    usable_[i] = built_[i]->outbound ? 1 : 0;
  }
  return usable_[i] == 1;
}

std::optional<std::size_t> Generation::by_id(const std::string& id) const {
  if (auto it = by_id_.find(id); it != by_id_.end()) return it->second;
  return std::nullopt;
}
std::optional<std::size_t> Generation::by_tag(const std::string& tag) const {
  if (auto it = by_tag_.find(tag); it != by_tag_.end()) return it->second;
  return std::nullopt;
}
std::optional<std::size_t> Generation::by_name(const std::string& name) const {
  if (!by_name_) {
    by_name_.emplace();
    by_name_->reserve(in.nodes.size());
    for (std::size_t i = 0; i < in.nodes.size(); ++i) (*by_name_)[in.nodes[i].name] = i;
  }
  if (auto it = by_name_->find(name); it != by_name_->end()) return it->second;
  return std::nullopt;
}

const std::unordered_map<std::string, std::string>& Generation::usable_tags_by_id() {
  if (!usable_by_id_) {
    usable_by_id_.emplace();
    for (std::size_t i = 0; i < in.nodes.size(); ++i) {
      if (usable(i)) (*usable_by_id_)[in.nodes[i].id] = tag(i);
      else usable_by_id_->erase(in.nodes[i].id);
    }
  }
  return *usable_by_id_;
}

// The later node of an id decides, as in usable_tags_by_id.
const std::string* Generation::usable_tag_of_id(const std::string& id) {
  auto i = by_id(id);
  return i && usable(*i) ? &tag(*i) : nullptr;
}

void Generation::add_companions(Json& config) const {
  if (companions_.empty()) return;
  auto obs = config.find("outbounds");
  if (obs == config.end() || !obs->is_array()) return;
  std::set<std::string> written;
  for (const Json& o : *obs)
    if (o.is_object())
      if (auto t = o.find("tag"); t != o.end() && t->is_string()) written.insert(t->get<std::string>());
  for (const auto& [i, list] : companions_)
    if (written.count(tag(i)))
      for (const Json& c : list) obs->push_back(c);
}

void Generation::warn(std::string w) {
  if (said_.insert(w).second) warnings.push_back(std::move(w));
}

// ---- strategies ----

StrategyIndex index_strategies(const std::vector<Strategy>& strategies) {
  return strategy_engine::index_strategies(strategies);
}

namespace {
// node_tag(id): the member's outbound tag, or null when the node takes no part.
template <class Lookup>
void expand_into(const Strategy& s, const StrategyIndex& index, const Lookup& node_tag, std::set<std::string>& visited,
                 StrategyExpansion& out) {
  if (!visited.insert(s.id).second) return;
  for (const StrategyMember& m : s.members) {
    if (m.type == "special") {
      if (m.ref == "direct" || m.ref == "block") out.members.push_back(m.ref);
    } else if (m.type == "strategy") {
      if (auto it = index.find(m.ref); it != index.end()) expand_into(*it->second, index, node_tag, visited, out);
    } else if (m.type == "exit") {
      if (const std::string* t = node_tag(m.ref)) {
        out.members.push_back(*t);
        out.node_ids.insert(m.ref);
      }
    }
  }
  if (s.selectedMemberId && !out.node_ids.count(*s.selectedMemberId))
    if (const std::string* t = node_tag(*s.selectedMemberId)) {
      out.members.push_back(*t);
      out.node_ids.insert(*s.selectedMemberId);
    }
}

template <class Lookup>
StrategyExpansion expand(const Strategy& s, const StrategyIndex& index, const Lookup& node_tag,
                         std::set<std::string>& visited) {
  StrategyExpansion out;
  if (visited.count(s.id)) return out;
  expand_into(s, index, node_tag, visited, out);
  dedupe_keep_first(out.members);
  return out;
}
}  // namespace

StrategyExpansion expand_strategy_members(const Strategy& s, const StrategyIndex& index,
                                          const std::unordered_map<std::string, std::string>& node_tags,
                                          std::set<std::string>& visited) {
  return expand(s, index, [&](const std::string& id) -> const std::string* {
    auto it = node_tags.find(id);
    return it == node_tags.end() ? nullptr : &it->second;
  }, visited);
}

StrategyExpansion expand_strategy_members(const Strategy& s, const StrategyIndex& index, const NodeTagLookup& node_tag,
                                          std::set<std::string>& visited) {
  return expand(s, index, node_tag, visited);
}

namespace {
Json group_with(const std::string& type, const std::string& tag, Json members,
                const std::optional<std::string>& default_member) {
  Json g(Json::value_t::object);
  g["type"] = type;
  g["tag"] = tag;
  g["outbounds"] = std::move(members);
  if (type == "urltest") {
    g["url"] = kCheckUrl;
    g["interval"] = "1m";
  } else if (default_member) {
    g["default"] = *default_member;
  }
  return g;
}
}  // namespace

Json group_outbound(const std::string& type, const std::string& tag, const std::vector<std::string>& members,
                    const std::optional<std::string>& default_member) {
  return group_with(type, tag, Json(members), default_member);
}

Json group_outbound(const std::string& type, const std::string& tag, const GroupMembers& members,
                    const std::optional<std::string>& default_member) {
  Json list(Json::value_t::array);
  auto& items = list.get_ref<Json::array_t&>();
  items.reserve(members.size());
  for (const GroupMember& m : members) items.emplace_back(*m.tag);
  return group_with(type, tag, std::move(list), default_member);
}

OutboundResolver new_outbound_resolver(Generation& g, const Json& base_outbounds, const StrategyIndex& index,
                                       const std::string& proxy_tag, std::map<std::string, std::string> template_groups) {
  OutboundResolver r;
  r.default_tag = proxy_tag;
  // Room for every node's outbound and the groups beside them, so neither grows step by step.
  const std::size_t base = base_outbounds.is_array() ? base_outbounds.size() : 0;
  r.tags.reserve(base + g.in.nodes.size() + g.in.strategies.size() + g.in.outbound_presets.size());
  r.added_outbounds.reserve(g.in.nodes.size() + g.in.strategies.size() + g.in.outbound_presets.size());
  if (base_outbounds.is_array())
    for (const Json& o : base_outbounds)
      if (o.is_object())
        if (auto t = o.find("tag"); t != o.end() && t->is_string()) r.tags.insert(t->get_ref<const std::string&>());
  r.index = &index;
  r.template_groups = std::move(template_groups);
  for (const OutboundPresetEntry& p : g.in.outbound_presets) r.presets_by_name[p.name] = &p;
  return r;
}

namespace {
const std::string kDirectTag = "direct", kBlockTag = "block";

// expand_into over the generation's nodes. A node id names one node position and each position has
// one tag, so "id already taken" and "tag already listed" are both one mark per position; the marks
// also do the keep-first dedupe of expand().
struct NodeExpander {
  Generation& g;
  const StrategyIndex& index;
  std::unordered_map<const Strategy*, std::vector<ExpansionStep>>& steps;
  std::vector<std::uint32_t>& seen;
  std::uint32_t stamp;
  std::vector<std::string_view> visited;  // strategy ids; an index once there are many
  std::optional<std::unordered_set<std::string_view>> many;
  bool direct = false, block = false;
  GroupMembers out;

  bool first_visit(std::string_view id) {
    if (many) return many->insert(id).second;
    if (std::find(visited.begin(), visited.end(), id) != visited.end()) return false;
    visited.push_back(id);
    if (visited.size() > 16) {
      many.emplace();
      many->insert(visited.begin(), visited.end());
    }
    return true;
  }

  void add_node(const std::string& id, std::vector<ExpansionStep>& list) {
    if (auto i = g.by_id(id); i && g.usable(*i)) list.push_back({ExpansionStep::node, *i, nullptr});
  }
  const std::vector<ExpansionStep>& steps_of(const Strategy& s) {
    auto [it, added] = steps.try_emplace(&s);
    if (!added) return it->second;
    std::vector<ExpansionStep>& list = it->second;
    list.reserve(s.members.size() + 1);
    for (const StrategyMember& m : s.members) {
      const std::string_view type = m.type;
      if (type == "special"sv) {
        if (m.ref == "direct"sv) list.push_back({ExpansionStep::direct});
        else if (m.ref == "block"sv) list.push_back({ExpansionStep::block});
      } else if (type == "strategy"sv) {
        if (auto sub = index.find(m.ref); sub != index.end()) list.push_back({ExpansionStep::strategy, 0, sub->second});
      } else if (type == "exit"sv) {
        add_node(m.ref, list);
      }
    }
    if (s.selectedMemberId) add_node(*s.selectedMemberId, list);
    return list;
  }

  void run(const Strategy& s) {
    if (!first_visit(s.id)) return;
    for (const ExpansionStep& step : steps_of(s)) {
      switch (step.kind) {
        case ExpansionStep::node:
          if (seen[step.position] != stamp) {
            seen[step.position] = stamp;
            out.push_back({&g.tag(step.position), step.position});
          }
          break;
        case ExpansionStep::direct:
          if (!direct) out.push_back({&kDirectTag, GroupMember::kSpecial});
          direct = true;
          break;
        case ExpansionStep::block:
          if (!block) out.push_back({&kBlockTag, GroupMember::kSpecial});
          block = true;
          break;
        case ExpansionStep::strategy:
          run(*step.sub);
          break;
      }
    }
  }
};
}  // namespace

const GroupMembers& OutboundResolver::members_of(Generation& g, const std::string& key) {
  if (auto it = expanded.find(key); it != expanded.end()) return it->second;
  GroupMembers members;
  if (auto s = index->find(key); s != index->end()) {
    if (seen_stamp.size() < g.in.nodes.size()) seen_stamp.resize(g.in.nodes.size(), 0);
    if (++stamp == 0) {
      std::fill(seen_stamp.begin(), seen_stamp.end(), 0);
      stamp = 1;
    }
    NodeExpander e{g, *index, steps, seen_stamp, stamp, {}, {}, false, false, {}};
    e.run(*s->second);
    members = std::move(e.out);
  }
  return expanded.emplace(key, std::move(members)).first->second;
}

namespace {
// Places a node's outbound under its tag once; false when the kernel cannot run the node.
bool place_node(Generation& g, OutboundResolver& r, std::size_t node) {
  if (r.placed.size() < g.in.nodes.size()) r.placed.resize(g.in.nodes.size(), 0);
  if (r.placed[node]) return true;
  const std::string& t = g.tag(node);
  if (r.tags.count(t)) return true;
  auto o = g.take_outbound(node);
  if (!o) return false;
  r.added_outbounds.push_back(std::move(*o));
  r.tags.insert_view(t);
  r.placed[node] = 1;
  return true;
}

// The tag a member text names: a node tag, else a node name.
std::optional<std::size_t> node_of(const Generation& g, const std::string& text) {
  if (auto i = g.by_tag(text)) return i;
  return g.by_name(text);
}

std::string remember(OutboundResolver& r, const std::string& target, std::string result) {
  r.resolved[target] = result;
  return result;
}

std::string default_candidate(Generation& g, const std::string& selected) {
  if (auto i = g.by_id(selected)) return g.tag(*i);
  if (auto i = node_of(g, selected)) return g.tag(*i);
  return selected;
}
}  // namespace

namespace {
bool add_chain_of(Generation& g, OutboundResolver& r, const std::string& name, const std::vector<std::size_t>& nodes) {
  if (nodes.empty()) return false;
  std::string previous;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    Json hop = *g.outbound(nodes[k]);
    const bool last = k + 1 == nodes.size();
    std::string tag = last ? name : name + " · " + std::to_string(k + 1);
    while (!last && r.tags.count(tag)) tag += "*";
    hop["tag"] = tag;
    if (!previous.empty()) hop["detour"] = previous;
    r.added_outbounds.push_back(std::move(hop));
    r.tags.insert(tag);
    previous = tag;
  }
  return true;
}
}  // namespace

bool add_chain(Generation& g, OutboundResolver& r, const std::string& name, const std::vector<std::string>& hops) {
  std::vector<std::size_t> nodes;
  for (const std::string& h : hops)
    if (auto i = g.by_tag(h); i && g.usable(*i)) nodes.push_back(*i);
  return add_chain_of(g, r, name, nodes);
}

// Member tags are node tags: the node behind each is known already.
bool add_chain(Generation& g, OutboundResolver& r, const std::string& name, const GroupMembers& hops) {
  std::vector<std::size_t> nodes;
  for (const GroupMember& h : hops)
    if (h.is_node() && g.usable(h.node)) nodes.push_back(h.node);
  return add_chain_of(g, r, name, nodes);
}

namespace {
// A group's own tag when another outbound (a node, most often) already holds its name: a rule for the
// group must never land on that outbound.
std::string group_tag(Generation& g, OutboundResolver& r, const std::string& name) {
  // Node outbounds placed later hold their tags too.
  auto taken = [&](const std::string& t) { return r.tags.count(t) || g.by_tag(t).has_value(); };
  if (!taken(name)) return name;
  std::string tag = name + " [策略]";
  while (taken(tag)) tag += "*";
  g.warn("流策略「" + name + "」与已有出站同名，其分组改用标签「" + tag + "」");
  return tag;
}
}  // namespace

std::string resolve_strategy_outbound(Generation& g, OutboundResolver& r, const std::string& target) {
  if (target.empty()) return r.default_tag;
  if (target == "direct" || target == "block") return target;
  if (auto c = r.resolved.find(target); c != r.resolved.end()) return c->second;
  // The plan's proxy tag names a strategy's group only when no strategy has that name.
  if (target == r.default_tag && !r.index->count(target)) return target;
  if (auto it = r.index->find(target); it != r.index->end()) {
    const Strategy& s = *it->second;
    if (s.behavior && *s.behavior == "chain") {
      if (r.tags.count(s.name)) return remember(r, target, s.name);
      const auto& hops = r.members_of(g, s.name);
      if (!hops.empty() && add_chain(g, r, s.name, hops)) return remember(r, target, s.name);
    }
    // members_of's lists stay where they are while others are added (the map's nodes do not move).
    const GroupMembers& members = r.members_of(g, target);
    const bool any_node = std::any_of(members.begin(), members.end(), [](const GroupMember& m) { return m.is_node(); });
    if (!any_node) return remember(r, target, r.default_tag);
    for (const GroupMember& m : members)
      if (m.is_node()) place_node(g, r, m.node);
    // Kinds that choose by themselves stay automatic as the kernel's url test. Fallback and load
    // balance stay selectors: the strategy engine picks their member through the kernel's API.
    const bool urltest = (s.behavior && *s.behavior == "urltest") ||
                         kernel_group_type(parse_strategy_mode(s.kind)) == std::string_view("urltest");
    std::optional<std::string> def;
    if (!urltest && s.selectedMemberId) {
      std::string cand = default_candidate(g, *s.selectedMemberId);
      if (std::any_of(members.begin(), members.end(), [&](const GroupMember& m) { return m.is_node() && *m.tag == cand; }))
        def = cand;
    }
    const std::string tag = group_tag(g, r, target);
    r.added_outbounds.push_back(group_outbound(urltest ? "urltest" : "selector", tag, members, def));
    if (tag == target) r.tags.insert_view(it->first);  // the index's key, the same text as target
    else r.tags.insert(tag);
    return remember(r, target, tag);
  }
  if (auto t = r.template_groups.find(target); t != r.template_groups.end()) return remember(r, target, t->second);
  if (auto p = r.presets_by_name.find(target); p != r.presets_by_name.end()) {
    const OutboundPresetEntry& preset = *p->second;
    std::vector<std::size_t> nodes;
    for (const auto& id : preset.nodeIds)
      if (auto i = g.by_id(id); i && g.usable(*i)) nodes.push_back(*i);
    if (nodes.empty()) return remember(r, target, r.default_tag);
    std::vector<std::string> names;
    for (std::size_t i : nodes) {
      place_node(g, r, i);
      names.push_back(g.tag(i));
    }
    std::optional<std::string> selected;
    if (preset.selectedNodeId)
      for (std::size_t i : nodes)
        if (g.in.nodes[i].id == *preset.selectedNodeId) {
          selected = g.tag(i);
          break;
        }
    std::vector<std::string> outs = names;
    if (selected && keeps_selected_first(preset.mode)) {
      outs = {*selected};
      for (const auto& n : names)
        if (n != *selected) outs.push_back(n);
    }
    const bool urltest = preset_group_type(parse_mode_or_select(preset.mode)) == std::string_view("urltest");
    const std::string tag = group_tag(g, r, preset.name);
    r.added_outbounds.push_back(group_outbound(urltest ? "urltest" : "selector", tag, outs, selected));
    if (tag == preset.name) r.tags.insert_view(preset.name);
    else r.tags.insert(tag);
    return remember(r, target, tag);
  }
  if (r.tags.count(target)) return remember(r, target, target);
  if (auto i = node_of(g, target); i && place_node(g, r, *i)) return remember(r, target, g.tag(*i));
  return remember(r, target, r.default_tag);
}

std::optional<Json> service_policy_rule(Generation& g, const Json& policy, OutboundResolver& r,
                                        const std::string& proxy_tag) {
  if (!policy.is_object()) return std::nullopt;  // no "service" keyword
  if (auto e = policy.find("enabled"); e != policy.end() && *e == false) return std::nullopt;
  auto service = policy.find("service");
  if (service == policy.end() || !service->is_string() || service->get_ref<const std::string&>().empty())
    return std::nullopt;
  std::string out = proxy_tag;
  auto sid = policy.find("strategyId");
  auto country = policy.find("country");
  if (sid != policy.end() && sid->is_string() && !sid->get_ref<const std::string&>().empty()) {
    // Named as stored, but routed only to an outbound the document holds: a dangling tag would fail
    // every matching connection.
    std::string wanted = sid->get<std::string>();
    std::string resolved = resolve_strategy_outbound(g, r, wanted);
    if (resolved == r.default_tag && wanted != r.default_tag)
      g.warn("服务策略「" + service->get<std::string>() + "」指向的策略「" + wanted + "」不存在，改走默认出口");
    out = resolved;
  } else if (country != policy.end() && country->is_string()) {
    std::string_view c = util::text::trim(country->get_ref<const std::string&>());
    if (!c.empty()) out = resolve_strategy_outbound(g, r, std::string(c));
  }
  return Json{{"action", "route"}, {"domain_keyword", Json::array({*service})}, {"outbound", out}};
}

// ---- base document ----

void add_multiplex(Json& o) {
  if (!o.is_object() || o.contains("multiplex")) return;
  auto t = o.find("type");
  if (t == o.end() || !t->is_string()) return;
  const std::string& type = t->get_ref<const std::string&>();
  // A Vision flow cannot run over a multiplexed connection.
  if (type == "vless") {
    auto f = o.find("flow");
    if (f != o.end() && f->is_string() && !f->get_ref<const std::string&>().empty()) return;
  }
  if (type == "vless" || type == "vmess" || type == "trojan" || type == "shadowsocks")
    o["multiplex"] = Json{{"enabled", true}, {"protocol", "smux"}};
}

void ensure_geosite_cn(Generation& g, std::uint16_t mixed_port) {
  if (!dns::geosite_cn_location(g.in.data_dir)) return;
  const RuleSetFolder& seen = g.in.rule_set_folder;
  if (seen.state == RuleSetFolder::State::unreadable) return;
  if (seen.state == RuleSetFolder::State::absent || !seen.names.count("geosite-cn.srs")) {
    g.geosite_download = GeositeDownload{g.in.data_dir, mixed_port};
    return;
  }
  if (!seen.geosite_modified) return;
  const auto modified = *seen.geosite_modified;
  const auto now = g.in.machine.now;
  if (modified > now) return;
  if (now - modified < std::chrono::seconds(604800)) return;
  g.geosite_download = GeositeDownload{g.in.data_dir, mixed_port};
}

namespace {
bool privileged(const Generation& g) {
  if (g.in.machine.elevated) return true;
  if (g.in.data_dir.empty()) return false;
  return g.in.machine.daemon_answers;
}

std::string log_level(Generation& g) {
  const std::string& level = g.settings.coreLogLevel;
  if (kLogLevels.count(level)) return level;
  g.warn("日志级别「" + level + "」内核不认识，已按 info 生成");
  return "info";
}

Json clash_api(Generation& g, std::uint16_t port) {
  Json api = Json{{"external_controller", "127.0.0.1:" + std::to_string(port)}};
  if (!g.in.clash_api_secret.empty()) api["secret"] = g.in.clash_api_secret;
  return api;
}

// The host's addresses the kernel's ip_is_private does not already cover (private, loopback,
// link-local, multicast and unspecified ones), as prefixes of one address.
Json public_host_prefixes(const std::vector<std::string>& addresses) {
  Json out = Json::array();
  for (const std::string& a : addresses) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
      const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
      const bool covered = b[0] == 10 || b[0] == 127 || b[0] == 0 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
                           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) || b[0] >= 224;
      if (!covered) out.push_back(a + "/32");
    } else if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
      const unsigned char* b = v6.s6_addr;
      const bool covered = IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) ||
                           IN6_IS_ADDR_V4MAPPED(&v6) || (b[0] & 0xfe) == 0xfc || b[0] == 0xff;
      if (!covered) out.push_back(a + "/128");
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A guest of the LAN inbound never reaches this machine: not its loopback, not its own addresses,
// not the listeners on them (the login-free mixed inbound among them). The name is refused before it
// is looked up and before sniffing puts a Host header's name in its place; every other name is
// resolved here, and the addresses it gave are what is checked and what is dialled.
std::vector<Json> lan_guest_rules(const std::vector<std::string>& host_addresses) {
  const Json lan = Json::array({"mixed-in-lan"});
  std::vector<Json> rules;
  rules.push_back(Json{{"action", "reject"},
                       {"inbound", lan},
                       {"domain", Json::array({"localhost"})},
                       {"domain_suffix", Json::array({".localhost"})}});
  rules.push_back(Json{{"action", "resolve"}, {"inbound", lan}});
  rules.push_back(Json{{"action", "reject"}, {"inbound", lan}, {"ip_is_private", true}});
  Json cidr = Json::array({"0.0.0.0/8", "127.0.0.0/8", "::/128", "::1/128", "::ffff:0:0/96"});
  for (const Json& p : public_host_prefixes(host_addresses)) cidr.push_back(p);
  rules.push_back(Json{{"action", "reject"}, {"inbound", lan}, {"ip_cidr", std::move(cidr)}});
  return rules;
}

Json mixed_inbound(std::uint16_t port) {
  return Json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}
}  // namespace

Json build_base_config(Generation& g, const std::string& proxy_tag, Json outbounds) {
  const settings_store::Settings& s = g.settings;
  const std::uint16_t mixed_port = s.mixedPort;
  const std::uint16_t clash_port = s.clashPort;
  const bool lan = s.lanShare;
  const bool tun = s.tun;
  const bool plain_dns_allowed = !(s.dnsBlockPlain && !lan);
  const bool hijack_wanted = s.dnsHijack && !tun;

  Json inbounds = Json::array({mixed_inbound(mixed_port)});
  // The network never gets a proxy without a login: sharing without one opens nothing.
  bool lan_in = false;
  if (lan) {
    Json in = Json{{"type", "mixed"}, {"tag", "mixed-in-lan"}, {"listen", "0.0.0.0"}, {"listen_port", s.lanSharePort}};
    const std::string& user = s.lanShareUsername;
    const std::string& pass = s.lanSharePassword;
    if (!s.lanShareAuth) {
      g.warn("局域网共享未开启认证，未开放局域网入口；请在局域网共享中设置访问密码");
    } else if (user.empty() || pass.empty()) {
      g.warn("局域网共享开启了认证但用户名或密码为空，未开放局域网入口");
    } else {
      in["users"] = Json::array({Json{{"username", user}, {"password", pass}}});
      inbounds.push_back(std::move(in));
      lan_in = true;
    }
  }
  const bool priv = wants_privilege(s) && privileged(g);
  const bool dns_in = hijack_wanted && priv;
  bool tun_in = false;
  if (dns_in)
    inbounds.push_back(Json{{"type", "direct"}, {"tag", "dns-in"}, {"listen", "127.0.0.1"}, {"listen_port", 53}});
  if (tun && priv) {
    Json addr = Json::array({"172.19.0.1/30"});
    if (s.ipv6) addr.push_back("fdfe:dcba:9876::1/126");
    // The gVisor stack needs its build tag; a kernel without it runs the system stack.
    std::string stack = "gvisor";
    if (g.in.kernel_tags && !g.in.kernel_tags->contains("with_gvisor")) {
      stack = "system";
      g.warn("内核构建未包含 with_gvisor，TUN 改用 system 网络栈");
    }
    inbounds.push_back(Json{{"type", "tun"}, {"tag", "tun-in"}, {"address", addr}, {"auto_route", true},
                            {"strict_route", true}, {"endpoint_independent_nat", true}, {"stack", stack},
                            {"interface_name", "zephlin0"}});
    tun_in = true;
  } else if (tun) {
    g.warn("TUN 模式需要管理员权限或内核服务，本次未启用 TUN");
  }

  Json rules = Json::array();
  if (lan_in)
    for (Json& r : lan_guest_rules(g.in.machine.host_addresses)) rules.push_back(std::move(r));
  if (dns_in) rules.push_back(Json{{"action", "hijack-dns"}, {"inbound", Json::array({"dns-in"})}});
  // Under TUN every program's lookups arrive at port 53 of the adapter; the kernel answers them itself,
  // ahead of every other rule (a plain-DNS reject included), so they never leave as plain DNS.
  if (tun_in)
    rules.push_back(Json{{"action", "hijack-dns"}, {"inbound", Json::array({"tun-in"})}, {"port", Json::array({53})}});
  if (s.sniffEnabled) {
    rules.push_back(Json{{"action", "sniff"}, {"sniffer", Json::array({"tls", "http", "quic", "dns"})}});
    // The kernel's sniff action has no destination override any more.
    if (s.sniffOverride) g.warn("内核不再支持用嗅探结果覆盖目标地址，已忽略该设置");
  }
  for (const std::string& e : s.excludeProcesses) {
    std::string_view name = util::text::trim(e);
    if (name.empty()) continue;
    rules.push_back(Json{{"action", "route"}, {"outbound", "direct"}, {"process_name", Json::array({name})}});
  }
  if (s.excludeLanMulticast) {
    rules.push_back(Json{{"action", "route"},
                         {"outbound", "direct"},
                         {"ip_cidr", Json::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                                                  "100.64.0.0/10", "169.254.0.0/16", "224.0.0.0/4",
                                                  "255.255.255.255/32", "::1/128", "fc00::/7", "fe80::/10",
                                                  "ff00::/8"})}});
    rules.push_back(Json{{"action", "route"}, {"outbound", "direct"}, {"network", "udp"},
                         {"port", Json::array({5353, 1900, 5355})}});
    if (plain_dns_allowed)
      rules.push_back(Json{{"action", "route"}, {"outbound", "direct"}, {"network", "udp"}, {"port", 53}});
  }
  if (!plain_dns_allowed) {
    Json in = tun_in ? Json::array({"mixed-in", "tun-in"}) : Json::array({"mixed-in"});
    rules.push_back(Json{{"action", "reject"}, {"network", "udp"}, {"port", 53}, {"inbound", in}});
    rules.push_back(Json{{"action", "reject"}, {"network", "tcp"}, {"port", 53}, {"inbound", in}});
  }

  const std::string final_tag = s.routingMode == "blacklist" ? "direct" : proxy_tag;
  if (s.coreMux)
    for (Json& o : outbounds) add_multiplex(o);

  std::string cache = g.in.data_dir.empty() ? "cache.db"
                                            : (std::filesystem::path(g.in.data_dir) / "cache.db").string();
  std::optional<std::string> geosite;
  if (dns::split_rule(s, g.in.data_dir, g.in.rule_set_folder)) geosite = "geosite-cn";
  if (dns::profile(s) == "cn") ensure_geosite_cn(g, mixed_port);

  Json doc = Json::object();
  doc["log"] = Json{{"level", log_level(g)}};
  if (dns_in && s.dnsFakeIp) {
    // The local DNS listener answers programs that do not use the proxy; a fake address handed to them
    // leads nowhere, as nothing routes their traffic into the kernel.
    g.warn("DNS 劫持未配合 TUN 使用，Fake-IP 对不走代理的程序无效，本次已关闭 Fake-IP");
    settings_store::Settings without_fakeip = s;
    without_fakeip.dnsFakeIp = false;
    doc["dns"] = dns::build_dns_section(without_fakeip, proxy_tag, geosite);
  } else {
    doc["dns"] = dns::build_dns_section(s, proxy_tag, geosite);
  }
  if (tun_in) dns::keep_queries_in_tunnel(doc["dns"], proxy_tag);
  doc["inbounds"] = std::move(inbounds);
  doc["outbounds"] = std::move(outbounds);
  doc["route"] = Json{{"auto_detect_interface", true},
                      {"final", final_tag},
                      {"rules", std::move(rules)},
                      {"default_domain_resolver", dns::default_domain_resolver(s)}};
  // The kernel's own sockets carry the mark the daemon's hold lets through: its way to the nodes (and
  // what the rules send direct) stays open while everything else of a TUN connection is held.
  if (tun_in) doc["route"]["default_mark"] = daemon::kKernelMark;
  doc["experimental"] = Json{{"clash_api", clash_api(g, clash_port)},
                             {"cache_file", Json{{"enabled", true}, {"path", cache}, {"store_fakeip", true}}}};
  return doc;
}

// ---- plans ----

Json build_strategy_config(Generation& g, const std::vector<std::size_t>& members, const std::string& mode) {
  Json outbounds = Json::array();
  std::vector<std::string> tags;
  for (std::size_t i : members) {
    auto o = g.take_outbound(i);
    if (!o) continue;
    outbounds.push_back(std::move(*o));
    tags.push_back(g.tag(i));
  }
  std::string proxy = "direct";
  if (!tags.empty()) {
    proxy = "strategy";
    const StrategyMode m = parse_mode_or_select(mode);
    std::optional<std::string> def;
    // A manual group starts on the selected node; the engine switches fallback and load balance.
    if (m == StrategyMode::selector)
      if (const auto sel = g.settings.selectedNodeId)
        for (std::size_t i : members)
          if (g.in.nodes[i].id == *sel) {
            if (g.usable(i)) def = g.tag(i);
            break;
          }
    outbounds.push_back(group_outbound(kernel_group_type(m == StrategyMode::other ? StrategyMode::urltest : m),
                                       "strategy", tags, def));
  }
  outbounds.push_back(direct_outbound());
  outbounds.push_back(block_outbound());
  return apply_routing_layers(g, build_base_config(g, proxy, std::move(outbounds)), proxy);
}

std::optional<Json> build_current_strategy_config(Generation& g, const Strategy& current, const StrategyIndex& index) {
  // The routing layers build every strategy's group under its name; the default route takes the
  // current one's, so the kernel holds one group for it and a pick in it moves the traffic.
  if (current.name.empty() || (current.behavior && *current.behavior == "chain")) return std::nullopt;
  if (auto it = index.find(current.name); it == index.end() || it->second != &current) return std::nullopt;
  std::string tag = current.name;
  if (tag == "direct" || tag == "block" || g.by_tag(tag)) return std::nullopt;
  Json outbounds = Json::array({direct_outbound(), block_outbound()});
  Json config = apply_routing_layers(g, build_base_config(g, tag, std::move(outbounds)), tag);
  // The group is there unless the layers named it otherwise.
  const Json& obs = config["outbounds"];
  const bool built = std::any_of(obs.begin(), obs.end(), [&](const Json& o) {
    auto t = o.find("tag");
    return t != o.end() && *t == tag && o.contains("outbounds");
  });
  if (!built) return std::nullopt;
  return config;
}

namespace {
// A template group's "filter" (and "exclude-filter") picks nodes by name from every node, as the group
// took them from its providers or from all proxies.
void add_filtered_members(Generation& g, const TemplateRecord& tpl, const Json& e, const std::vector<ProxyNode>& nodes,
                          const std::map<std::string, std::string>& tag_by_id, std::vector<std::string>& members) {
  if (!e.is_object()) return;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = e.find(k);
    if (it == e.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto filter = text("filter"), exclude = text("excludeFilter");
  if (!filter && !exclude && e.value("includeAll", false) != true) return;
  std::optional<RE2> want, drop;
  RE2::Options opt;
  opt.set_log_errors(false);
  if (filter) want.emplace(*filter, opt);
  if (exclude) drop.emplace(*exclude, opt);
  if ((want && !want->ok()) || (drop && !drop->ok())) {
    g.warn("模板「" + tpl.name + "」分组「" + e.value("name", std::string()) + "」的 filter 不是有效的正则，已按名称成员生成");
    return;
  }
  // A group with a filter but no members of its own lists only what the filter lets through.
  for (const ProxyNode& n : nodes) {
    if (want && !RE2::PartialMatch(n.name, *want)) continue;
    if (drop && RE2::PartialMatch(n.name, *drop)) continue;
    auto t = tag_by_id.find(n.id);
    const std::string& tag = t != tag_by_id.end() ? t->second : n.name;
    if (!contains(members, tag)) members.push_back(tag);
  }
  if (drop)
    std::erase_if(members, [&](const std::string& m) {
      return m != "direct" && m != "block" && !m.starts_with("tplgrp_") && RE2::PartialMatch(m, *drop);
    });
}
}  // namespace

Json build_template_config(Generation& g, const TemplateRecord& tpl) {
  const Json& doc = *tpl.ruleLayers;
  Json outbounds = Json::array();
  std::vector<ProxyNode> nodes;
  std::map<std::string, std::string> tag_by_id;
  std::vector<std::string> all_tags;
  for (std::size_t i = 0; i < g.in.nodes.size(); ++i) {
    auto o = g.take_outbound(i);
    if (!o) continue;
    outbounds.push_back(std::move(*o));
    nodes.push_back(g.in.nodes[i]);
    tag_by_id[g.in.nodes[i].id] = g.tag(i);
    all_tags.push_back(g.tag(i));
  }
  const auto groups = template_import::imported_strategies(doc);
  const template_import::MemberMatcher matcher(nodes);
  const Json& elements = doc["importedStrategies"];
  auto find_strategy = [&](std::size_t i, const std::string& name) -> const Strategy* {
    const std::string id = "tplstrategy_" + tpl.id + "_" + std::to_string(i);
    const std::string full = tpl.name + " · " + name;
    for (const Strategy& s : g.in.strategies)
      if (s.id == id || s.name == full) return &s;
    return nullptr;
  };
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Json& e = elements[i];
    std::string kind = e.is_object() && e.contains("kind") && e["kind"].is_string() ? e["kind"].get<std::string>() : "selector";
    kind = util::text::to_lower(kind);
    std::string type = parse_strategy_mode(kind) == StrategyMode::urltest ? "urltest" : "selector";
    std::vector<std::string> members = template_import::resolve_group_members(groups, i, tpl.id, matcher, tag_by_id);
    add_filtered_members(g, tpl, e, nodes, tag_by_id, members);
    const std::string name = e.is_object() && e.contains("name") && e["name"].is_string() ? e["name"].get<std::string>() : "";
    const Strategy* st = find_strategy(i, name);
    // A smart strategy chooses by itself: its group stays automatic rather than a manual selector.
    if (st && parse_strategy_mode(st->kind) == StrategyMode::smart) type = "urltest";
    if (type == "urltest") {
      std::vector<std::string> before = members;
      std::erase(members, std::string("direct"));
      std::erase(members, std::string("block"));
      if (members.empty()) {
        members = before.empty() ? std::vector<std::string>{"direct"} : before;
        type = "selector";
      }
    }
    // A group of only DIRECT or only REJECT is that action (an advertising group must block, not proxy).
    const bool only_direct = !members.empty() && std::all_of(members.begin(), members.end(), [](const std::string& m) { return m == "direct"; });
    const bool only_block = !members.empty() && std::all_of(members.begin(), members.end(), [](const std::string& m) { return m == "block"; });
    const bool only_special = std::all_of(members.begin(), members.end(),
                                          [](const std::string& m) { return m == "direct" || m == "block"; });
    if (only_direct || only_block) {
      members = {only_direct ? "direct" : "block"};
      type = "selector";
    } else if (only_special && !nodes.empty()) {
      std::vector<std::string> next = all_tags;
      if (type == "selector")
        for (const auto& m : members)
          if (m == "direct") next.push_back(m);
      members = std::move(next);
    }
    if (type == "selector" && members.size() >= 2) {
      std::vector<std::string> front, directs;
      for (auto& m : members) (m == "direct" ? directs : front).push_back(m);
      if (!front.empty()) {
        front.insert(front.end(), directs.begin(), directs.end());
        members = std::move(front);
      }
    }
    if (members.empty()) members = {"direct"};
    std::optional<std::string> def;
    if (type == "selector" && st && st->selectedMemberId)
      if (auto n = g.by_id(*st->selectedMemberId); n && contains(members, g.tag(*n))) def = g.tag(*n);
    outbounds.push_back(group_outbound(type, "tplgrp_" + tpl.id + "_" + std::to_string(i), members, def));
  }
  std::optional<std::size_t> n;
  if (doc.contains("importedRules") && doc["importedRules"].is_array()) {
    const Json& rules = doc["importedRules"];
    for (std::size_t k = rules.size(); k-- > 0;) {
      const Json& r = rules[k];
      if (!r.is_object() || !r.contains("raw") || !r["raw"].is_string()) continue;
      std::string line = util::text::to_upper(util::text::trim(r["raw"].get_ref<const std::string&>()));
      if (!line.starts_with("MATCH,")) continue;
      const std::string& raw = r["raw"].get_ref<const std::string&>();
      const std::string policy(util::text::trim(std::string_view(raw).substr(raw.rfind(',') + 1)));
      for (std::size_t i = 0; i < elements.size(); ++i)
        if (elements[i].is_object() && elements[i].value("name", Json()) == policy) {
          n = i;
          break;
        }
      break;
    }
  }
  if (!n)
    for (std::size_t i = 0; i < elements.size() && !n; ++i) {
      const Json& e = elements[i];
      if (!e.is_object() || !e.contains("nodeNames") || !e["nodeNames"].is_array()) continue;
      for (const Json& m : e["nodeNames"])
        if (m.is_string()) {
          const std::string u = util::text::to_upper(m.get<std::string>());
          if (u != "DIRECT" && u != "REJECT" && u != "REJECT-DROP") {
            n = i;
            break;
          }
        }
    }
  std::string proxy = n ? "tplgrp_" + tpl.id + "_" + std::to_string(*n) : (!all_tags.empty() ? all_tags.front() : "direct");
  outbounds.push_back(direct_outbound());
  outbounds.push_back(block_outbound());
  return apply_routing_layers(g, build_base_config(g, proxy, std::move(outbounds)), proxy);
}

Json build_fallback_config(Generation& g) {
  const settings_store::Settings& s = g.settings;
  Json doc = Json::object();
  doc["log"] = Json{{"level", "info"}};
  doc["dns"] = dns::build_dns_section(s, "direct", std::nullopt);
  // Connect points the system proxy at the mixed port whatever the plan: without it the user is cut off.
  doc["inbounds"] = Json::array({mixed_inbound(s.mixedPort)});
  doc["outbounds"] = Json::array({direct_outbound(), block_outbound()});
  doc["route"] = Json{{"auto_detect_interface", true},
                      {"final", "direct"},
                      {"rules", Json::array()},
                      {"default_domain_resolver", dns::default_domain_resolver(s)}};
  doc["experimental"] = Json{{"clash_api", clash_api(g, s.clashPort)}};
  return doc;
}

// ---- entry ----

namespace {
// Empties the value depth first. The library's own destruction first moves every value of the tree
// onto a stack of its own; a document of thousands of outbounds pays for that on every generation.
void release(Json& j, int depth) {
  if (depth > 64) return;  // what is deeper is left to the library, which does not recurse
  if (j.is_object()) {
    auto& members = j.get_ref<Json::object_t&>();
    for (auto& member : members)
      if (member.second.is_structured()) release(member.second, depth + 1);
    members.clear();
  } else if (j.is_array()) {
    // Last first, as the map frees its members: the next document takes the memory back in order.
    auto& items = j.get_ref<Json::array_t&>();
    while (!items.empty()) {
      if (items.back().is_structured()) release(items.back(), depth + 1);
      items.pop_back();
    }
  }
}

struct ReleaseDocument {
  void operator()(const Json* doc) const {
    release(*const_cast<Json*>(doc), 0);  // made by new as a non-const value
    delete doc;
  }
};
}  // namespace

GeneratedConfig build_effective_config(const ConfigInputs& inputs) {
  Generation g(inputs);
  const settings_store::Settings& s = g.settings;
  GeneratedConfig out;
  auto finish = [&](std::string mode, std::string label, Json config) {
    out.mode = std::move(mode);
    out.label = std::move(label);
    g.add_companions(config);
    outbound::move_endpoints(config);
    out.config = util::JsonValue(std::shared_ptr<Json>(new Json(std::move(config)), ReleaseDocument{}));
    out.warnings = std::move(g.warnings);
    out.geosite_download = std::move(g.geosite_download);
    return std::move(out);
  };

  if (const auto& tpl = inputs.active_template) {
    if (!template_store::rule_layers(*tpl).importedStrategies.empty())
      return finish("template", "template", build_template_config(g, *tpl));
  }

  // Why the kernel cannot run a node, naming the build tag it lacks where that is the cause.
  auto why_unrunnable = [&](std::size_t i) {
    const ProxyNode& n = inputs.nodes[i];
    if (auto r = outbound::kernel_refusal(n)) return *r;
    if (auto o = outbound::node_to_outbound(n).outbound)
      if (auto tag = missing_kernel_tag(*o, inputs.kernel_tags))
        return "节点「" + n.name + "」需要内核构建标签 " + *tag + "，当前内核没有";
    return "节点「" + n.name + "」内核无法运行";
  };
  // A strategy of nodes none of which the kernel can run would route everything direct.
  auto refuse_unrunnable_group = [&](const std::vector<std::size_t>& members) {
    if (members.empty() || std::any_of(members.begin(), members.end(), [&](std::size_t i) { return g.usable(i); })) return;
    out.refusal = "策略中没有内核能运行的节点（" + why_unrunnable(members.front()) + "）；请改选其他节点";
  };
  auto members_of = [&](const std::unordered_set<std::string>& ids) {
    std::vector<std::size_t> m;
    if (g.ids_unique()) {
      // Each id names one node: look them up instead of testing every node.
      m.reserve(ids.size());
      for (const std::string& id : ids)
        if (auto i = g.by_id(id)) m.push_back(*i);
      std::sort(m.begin(), m.end());
      return m;
    }
    for (std::size_t i = 0; i < inputs.nodes.size(); ++i)
      if (ids.count(inputs.nodes[i].id)) m.push_back(i);
    return m;
  };
  auto every_node = [&] {
    std::vector<std::size_t> m(inputs.nodes.size());
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = i;
    return m;
  };

  // The current strategy is named by its id alone; it runs as its own group, in its own kind.
  if (const auto cur = s.currentStrategyId) {
    const Strategy* chosen = nullptr;
    bool found = false;
    for (const Strategy& st : inputs.strategies)
      if (st.id == *cur) {
        found = true;
        if (!st.members.empty()) chosen = &st;
        break;
      }
    if (!found && !cur->empty()) g.warn("当前策略「" + *cur + "」不存在，已按其余设置生成");
    if (chosen) {
      const StrategyIndex index = index_strategies(inputs.strategies);
      // Say which of its own exits the kernel cannot run: they are left out of the group.
      std::vector<std::size_t> exits;
      for (const StrategyMember& m : chosen->members)
        if (m.type == "exit")
          if (auto i = g.by_id(m.ref)) {
            exits.push_back(*i);
            if (!g.usable(*i)) (void)g.outbound(*i);
          }
      // The routing layers expand its members once, for its group.
      if (auto config = build_current_strategy_config(g, *chosen, index))
        return finish("strategy", "strategy", std::move(*config));
      std::set<std::string> visited;
      StrategyExpansion ex = expand(*chosen, index, [&g](const std::string& id) { return g.usable_tag_of_id(id); }, visited);
      std::unordered_set<std::string> ids(ex.node_ids.begin(), ex.node_ids.end());
      std::vector<std::size_t> members = members_of(ids);
      if (!members.empty()) {
        refuse_unrunnable_group(members);
        return finish("strategy", "strategy",
                      build_strategy_config(g, members, mode_name(parse_strategy_mode(chosen->kind), chosen->kind)));
      }
      if (!exits.empty()) {
        // Exits none of which the kernel can run: refused, never another node in their place.
        refuse_unrunnable_group(exits);
        return finish("strategy", "strategy",
                      build_strategy_config(g, exits, mode_name(parse_strategy_mode(chosen->kind), chosen->kind)));
      }
      if (!ex.members.empty()) {
        // Only direct or block of its own: a group over every node, as before there were strategies.
        std::vector<std::size_t> all = every_node();
        refuse_unrunnable_group(all);
        return finish("strategy", "strategy",
                      build_strategy_config(g, all, mode_name(parse_strategy_mode(chosen->kind), chosen->kind)));
      }
    }
  }

  // A group of nodes in a mode: listed by id (a preset's, the unlock test's), or every node.
  if (const auto& mode = s.strategyMode) {
    std::vector<std::size_t> members;
    if (s.strategyGroup && s.strategyGroup->every) {
      members = every_node();
    } else if (s.strategyGroup) {
      const std::vector<std::string>& group = s.strategyGroup->ids;
      members = members_of(std::unordered_set<std::string>(group.begin(), group.end()));
    }
    if (!members.empty()) {
      refuse_unrunnable_group(members);
      return finish("strategy", "strategy", build_strategy_config(g, members, mode->text));
    }
  }

  // Traffic goes direct only where there is no node to send it through. A chosen node that is gone or
  // that the kernel cannot run is refused by name, never swapped for a direct connection; without a
  // choice the first node the kernel can run carries it.
  std::optional<std::size_t> picked;
  const std::optional<std::string> selected = s.selectedNodeId;
  if (selected && !selected->empty()) {
    // The first node of a repeated id, as the lists show it.
    for (std::size_t i = 0; i < inputs.nodes.size() && !picked; ++i)
      if (inputs.nodes[i].id == *selected) picked = i;
    if (!picked) {
      out.refusal = "所选节点「" + *selected + "」不存在；请改选其他节点";
      return finish("node", "direct", build_fallback_config(g));
    }
  } else {
    for (std::size_t i = 0; i < inputs.nodes.size() && !picked; ++i)
      if (g.usable(i)) picked = i;
    if (!picked && !inputs.nodes.empty()) {
      out.refusal = "没有内核能运行的节点（" + why_unrunnable(0) + "）；请改选其他节点";
      return finish("node", "direct", build_fallback_config(g));
    }
  }
  if (picked) {
    if (auto o = g.take_outbound(*picked)) {
      const std::string& tag = g.tag(*picked);
      Json outbounds = Json::array();
      outbounds.push_back(std::move(*o));
      outbounds.push_back(direct_outbound());
      outbounds.push_back(block_outbound());
      Json config = apply_routing_layers(g, build_base_config(g, tag, std::move(outbounds)), tag);
      return finish("node", inputs.nodes[*picked].name, std::move(config));
    }
    out.refusal = "所选节点「" + inputs.nodes[*picked].name + "」无法写入内核配置：" + why_unrunnable(*picked) +
                  "；请改选其他节点";
  }
  return finish("node", "direct", build_fallback_config(g));
}

}  // namespace effective

bool wants_privilege(const settings_store::Settings& s) { return s.tun || s.dnsHijack; }

GeneratedConfig generate(const ConfigInputs& inputs) {
  GeneratedConfig out = effective::build_effective_config(inputs);
  // What the settings ask of the kernel, beside the nodes: a configuration it would refuse is not made.
  if (!out.refusal)
    if (auto why = settings_tag_refusal(*out.config, inputs.kernel_tags)) out.refusal = std::move(why);
  return out;
}

}  // namespace zephlin::config
