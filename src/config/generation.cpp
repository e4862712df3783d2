/*
 * Turns the configured nodes, strategies and presets into the kernel's outbounds and finds the tag
 * at which a route target ends. A Generation gives each node one unique tag when constructed, then
 * converts nodes on demand and remembers verdicts and warnings. An OutboundResolver collects
 * outbounds over it: resolve_strategy_outbound looks a target up, flattens a strategy into its
 * nodes, places them, adds the group and caches the tag. Service policies become route rules
 * through the same lookup. add_companions has to run after the outbounds are in the config,
 * because it searches them for node tags.
 */
#include "config/generation.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/strategies/strategy_engine/resolve.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::config::effective {
namespace {
using util::Json;
using namespace std::string_view_literals;

// Tags the plans and layers give their own outbounds; a node of such a name gets another tag.
bool reserved_tag(std::string_view t) {
  return t == "direct" || t == "block" || t == "strategy" || t == "default-pool";
}

// insert copies the text into the set before the original is moved out, so later repeats still
// compare against a full string: [a, b, a] gives [a, b].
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
  // -1 means not decided yet; usable() and outbound() replace it with 0 (the kernel cannot run the
  // node) or 1.
  usable_.assign(nodes.size(), -1);
  built_.resize(nodes.size());
  by_id_.reserve(nodes.size());
  by_tag_.reserve(nodes.size());
  // by_tag_ holds every tag given so far, so it also keeps them unique.
  auto used = [&](std::string_view t) { return reserved_tag(t) || by_tag_.contains(t); };
  // Order matters: the first node of a name keeps it as its tag, and a later node must step aside
  // even when its name equals a tag made up for an earlier one.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const ProxyNode& n = nodes[i];
    const std::string* t = &n.name;
    // The emplace claims the name as a side effect of the test. It comes last so that empty and
    // reserved names are never entered as tags.
    if (n.name.empty() || reserved_tag(n.name) || !by_tag_.emplace(n.name, i).second) {
      std::string own = n.name.empty() ? n.server + ":" + std::to_string(n.port) : n.name;
      // A named node arriving here is always taken, so it gets its address: a second "HK" on
      // server s1, port 443 becomes "HK (s1:443)", and a third with the same address "HK
      // (s1:443)*". An unnamed node is plain "s1:443" unless that is in use.
      if (used(own)) own = (n.name.empty() ? own : n.name) + " (" + n.server + ":" + std::to_string(n.port) + ")";
      while (used(own)) own += "*";
      t = &own_tags_.emplace_back(std::move(own));
      by_tag_.emplace(*t, i);
    }
    tags_.push_back(t);
    // With a repeated id the last node wins, unlike by_tag_, where the first holder of a name
    // stays.
    by_id_[n.id] = i;
  }
}

// Converts the node on the first call and returns the kept result afterwards; empty means the
// kernel cannot run it. The reference is to the stored slot, which take_outbound() empties.
const std::optional<Json>& Generation::outbound(std::size_t i) {
  if (!converted_[i]) {
    converted_[i] = 1;
    // A missing build tag shows only in the built outbound.
    if (in.route_only && !may_lack_kernel_tag(in.nodes[i].type, in.kernel_tags)) {
      // Route-only output needs no more than the tag and type, so the full conversion is skipped.
      // usable() cannot call back into outbound() here, since it does so only for types that may
      // lack a build tag.
      if (usable(i)) outbounds_[i] = Json{{"tag", tag(i)}, {"type", in.nodes[i].type}};
      return outbounds_[i];
    }
    // Uses up the result usable() may have left behind, otherwise converts now. The second
    // argument tells the converter whether the node has already been found usable.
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
      // Retagging is needed when the node's tag differs from its name, and also whenever there are
      // companions, whose tags could otherwise collide with a node's tag or a reserved one.
      if (tag(i) != in.nodes[i].name || !c.companions.empty())
        outbound::retag(c, tag(i), [this](const std::string& t) { return reserved_tag(t) || by_tag_.contains(t); });
      outbounds_[i] = std::move(c.outbound);
      if (!c.companions.empty()) companions_[i] = std::move(c.companions);
    }
  }
  return outbounds_[i];
}

// Moves the outbound out instead of copying it. Clearing converted_ makes a later outbound() call
// build it again, which happens when a node stands both in a group and in a chain.
std::optional<Json> Generation::take_outbound(std::size_t i) {
  (void)outbound(i);
  std::optional<Json> o = std::move(outbounds_[i]);
  outbounds_[i].reset();
  converted_[i] = 0;  // its warnings are said already; say() keeps them once
  return o;
}

// Decides once per node, cheapest way first, and caches the verdict. Each step runs only while the
// verdict is still -1, so an answer from outbound() in the first step ends the search.
bool Generation::usable(std::size_t i) {
  // A missing build tag shows only in the built outbound.
  if (usable_[i] < 0 && may_lack_kernel_tag(in.nodes[i].type, in.kernel_tags)) (void)outbound(i);
  // The verdict kept with the node decides without building it (outbound() builds it when written).
  if (usable_[i] < 0 && (in.route_only || in.nodes[i].kernel.rules == outbound::kRunRules))
    usable_[i] = outbound::kernel_can_run(in.nodes[i]) ? 1 : 0;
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
// The index is filled on the first call, even though the method is const. For a shared name it
// holds the last node, whereas by_tag() gives the first.
std::optional<std::size_t> Generation::by_name(const std::string& name) const {
  if (!by_name_) {
    by_name_.emplace();
    by_name_->reserve(in.nodes.size());
    for (std::size_t i = 0; i < in.nodes.size(); ++i) (*by_name_)[in.nodes[i].name] = i;
  }
  if (auto it = by_name_->find(name); it != by_name_->end()) return it->second;
  return std::nullopt;
}

const std::string* Generation::usable_tag_of_id(const std::string& id) {
  auto i = by_id(id);
  return i && usable(*i) ? &tag(*i) : nullptr;
}

// Appends the extra outbounds of those nodes whose own tag is in the config. The tags are gathered
// before anything is pushed, because growing the array would invalidate an iteration over it.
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
  // Conversion can repeat after take_outbound(), so each text is kept only the first time. The set
  // takes a copy, then the original moves into the list.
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
  // One visited set spans the whole recursion: it stops cycles such as A -> B -> A, and a strategy
  // reached by two paths adds its members only at the first.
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
  // The selected node joins at the end even when the member list does not name it, provided
  // node_tag knows it.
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
  // The caller owns visited and may pass it to several calls; a strategy already expanded in an
  // earlier one yields an empty result.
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
  // A urltest group picks its member itself, so a default passed for that type is dropped; other
  // types get it when there is one.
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

// The resolver keeps pointers to the index and to the presets inside g's inputs, so both must
// outlive it and stay in place. Tags of the base outbounds are entered up front so that nothing
// added later reuses them.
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
// GroupMember holds a pointer to its tag, so these two need storage that outlasts every member
// list.
const std::string kDirectTag = "direct", kBlockTag = "block";

// expand_into over the generation's nodes. A node id names one node position and each position has
// one tag, so "id already taken" and "tag already listed" are both one mark per position; the marks
// also do the keep-first dedupe of expand().
struct NodeExpander {
  Generation& g;
  const StrategyIndex& index;
  // Shared by all expansions of one resolver: a strategy's member texts are looked up once, then
  // replayed as steps.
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
    // A linear search serves the first 16 strategies. The 17th id moves them all into a hash set,
    // and from then on only that set is used.
    if (visited.size() > 16) {
      many.emplace();
      many->insert(visited.begin(), visited.end());
    }
    return true;
  }

  // Unknown ids and nodes the kernel cannot run leave no step, so each node in an expansion has
  // already passed usable().
  void add_node(const std::string& id, std::vector<ExpansionStep>& list) {
    if (auto i = g.by_id(id); i && g.usable(*i)) list.push_back({ExpansionStep::node, *i, nullptr});
  }
  const std::vector<ExpansionStep>& steps_of(const Strategy& s) {
    // try_emplace both finds and reserves the entry. A strategy seen before returns its finished
    // list, without testing its nodes again.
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
    // As in expand_into, the selected node comes after the members; if it is one of them, the mark
    // in run() drops the repeat.
    if (s.selectedMemberId) add_node(*s.selectedMemberId, list);
    return list;
  }

  void run(const Strategy& s) {
    if (!first_visit(s.id)) return;
    // The recursion below may add entries to steps while this list is being walked. That is fine
    // because an unordered_map keeps references to its elements valid when it rehashes.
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

// Returns the flattened member list for a strategy key, computed once. A key the index does not
// know is cached as an empty list.
const GroupMembers& OutboundResolver::members_of(Generation& g, const std::string& key) {
  if (auto it = expanded.find(key); it != expanded.end()) return it->second;
  GroupMembers members;
  if (auto s = index->find(key); s != index->end()) {
    if (seen_stamp.size() < g.in.nodes.size()) seen_stamp.resize(g.in.nodes.size(), 0);
    // Each expansion takes a new stamp, so old marks go stale without clearing the array. When the
    // counter wraps to 0, the value of unmarked slots, all marks are reset and counting restarts
    // at 1.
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
  // Another outbound already holds this tag, for example one from the base list. Adding the node
  // would put the tag in twice, so it counts as placed.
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
  // Tags go first. Every non-empty, unreserved name is some node's tag, so the name lookup decides
  // only for empty or reserved names.
  if (auto i = g.by_tag(text)) return i;
  return g.by_name(text);
}

std::string remember(OutboundResolver& r, const std::string& target, std::string result) {
  // Besides saving work, the cache keeps a second rule with the same target from adding the group
  // again.
  r.resolved[target] = result;
  return result;
}

// The stored selection may be a node id, a tag or a name. Text matching none of them comes back
// unchanged, and the caller checks it against the group's members.
std::string default_candidate(Generation& g, const std::string& selected) {
  if (auto i = g.by_id(selected)) return g.tag(*i);
  if (auto i = node_of(g, selected)) return g.tag(*i);
  return selected;
}
}  // namespace

namespace {
// Links the nodes in order, each hop dialing through the one before. Three nodes under "C" become
// "C · 1", "C · 2" with detour "C · 1", and "C" with detour "C · 2", so rules aim at the last hop.
bool add_chain_of(Generation& g, OutboundResolver& r, const std::string& name, const std::vector<std::size_t>& nodes) {
  if (nodes.empty()) return false;
  std::string previous;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    // Takes a copy, because the hop gets its own tag and detour while the node may serve elsewhere
    // too. The dereference relies on both add_chain overloads passing only usable nodes.
    Json hop = *g.outbound(nodes[k]);
    const bool last = k + 1 == nodes.size();
    // Only the inner hops are starred until unique. The last must carry exactly the chain's name,
    // since callers route to it.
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

// Hops that are no node tag, or that the kernel cannot run, are left out and the rest are joined.
// Returns false, with nothing added, when none remain.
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

// Tries the sources in a fixed order: strategy, template group, preset, existing tag, node, then
// the default tag. A name shared by a strategy and a node therefore means the strategy. Outbounds
// needed along the way are added to r.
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
    // A group of only direct or block, or of nothing, is not built; the target goes to the default
    // tag instead.
    if (!any_node) return remember(r, target, r.default_tag);
    for (const GroupMember& m : members)
      if (m.is_node()) place_node(g, r, m.node);
    // Kinds that choose by themselves stay automatic as the kernel's url test. Fallback and load
    // balance stay selectors: the strategy engine picks their member through the kernel's API.
    const bool urltest = (s.behavior && *s.behavior == "urltest") ||
                         kernel_group_type(parse_strategy_mode(s.kind)) == std::string_view("urltest");
    // A default must be one of the group's own nodes, so a selection that is no longer a member is
    // dropped and the group is written without one.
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
    // Also reached when every listed node is unknown or cannot run, so an empty group is never
    // written.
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
    // With nodes [A, B, C] and B selected, modes that keep the selection first get [B, A, C];
    // others keep the preset's order.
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
  // Covers outbounds that came with the base list; they are used as they are, with nothing added.
  if (r.tags.count(target)) return remember(r, target, target);
  if (auto i = node_of(g, target); i && place_node(g, r, *i)) return remember(r, target, g.tag(*i));
  // Unknown targets and nodes that cannot run end here, so the returned tag does not point at a
  // missing outbound.
  return remember(r, target, r.default_tag);
}

std::optional<Json> service_policy_rule(Generation& g, const Json& policy, OutboundResolver& r,
                                        const std::string& proxy_tag) {
  if (!policy.is_object()) return std::nullopt;  // no "service" keyword
  // Only a literal false turns the policy off; a missing, null or 0 value leaves it on.
  if (auto e = policy.find("enabled"); e != policy.end() && *e == false) return std::nullopt;
  auto service = policy.find("service");
  if (service == policy.end() || !service->is_string() || service->get_ref<const std::string&>().empty())
    return std::nullopt;
  std::string out = proxy_tag;
  auto sid = policy.find("strategyId");
  auto country = policy.find("country");
  // A non-empty strategyId wins over country. With neither, the rule goes to proxy_tag.
  if (sid != policy.end() && sid->is_string() && !sid->get_ref<const std::string&>().empty()) {
    // Named as stored, but routed only to an outbound the document holds: a dangling tag would fail
    // every matching connection.
    std::string wanted = sid->get<std::string>();
    std::string resolved = resolve_strategy_outbound(g, r, wanted);
    // Falling back to the default tag is how resolution reports failure, so it warns unless the
    // policy asked for that tag itself.
    if (resolved == r.default_tag && wanted != r.default_tag)
      g.warn("服务策略「" + service->get<std::string>() + "」指向的策略「" + wanted + "」不存在，改走默认出口");
    out = resolved;
  } else if (country != policy.end() && country->is_string()) {
    // A blank country counts as unset. Any other text resolves like a strategy name, but falls
    // back to the default without a warning.
    std::string_view c = util::text::trim(country->get_ref<const std::string&>());
    if (!c.empty()) out = resolve_strategy_outbound(g, r, std::string(c));
  }
  // Json::array makes the one-element list explicit; plain braces around a single value may be
  // read as the value itself.
  return Json{{"action", "route"}, {"domain_keyword", Json::array({*service})}, {"outbound", out}};
}
}  // namespace zephlin::config::effective
