#pragma once
// One generation's nodes and their tags, and the strategies expanded into the groups and chains the
// document holds (the outbound resolver). Internal to generation; exposed for the tests of each step.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.hpp"
#include "config/outbound.hpp"
#include "util/json.hpp"

namespace zephlin::config::effective {

inline constexpr const char* kCheckUrl = "https://www.gstatic.com/generate_204";

// One generation: the inputs, the warnings, the download it asks for, and each node's outbound tag and outbound.
// Every node gets one tag unique among all outbounds (its name; a later node of a used name gets
// "name (server:port)", then "*" until free), so groups, rules and defaults all name the outbound
// their node actually got.
class Generation {
 public:
  explicit Generation(const ConfigInputs& inputs);

  const ConfigInputs& in;
  const settings_store::Settings& settings;
  std::vector<std::string> warnings;
  std::optional<GeositeDownload> geosite_download;

  const std::string& tag(std::size_t node) const { return *tags_[node]; }
  // The node's outbound, or none when the kernel cannot run it; its warnings are reported once.
  const std::optional<util::Json>& outbound(std::size_t node);
  // The same, handed over instead of copied (a later outbound() converts the node again).
  std::optional<util::Json> take_outbound(std::size_t node);
  // Whether the kernel can run the node; the outbound built to find out is kept for outbound().
  bool usable(std::size_t node);
  std::optional<std::size_t> by_id(const std::string& id) const;
  std::optional<std::size_t> by_tag(const std::string& tag) const;
  std::optional<std::size_t> by_name(const std::string& name) const;  // the later node of a name
  // The tag of the node of an id the kernel can run (the later node of an id decides), or null.
  const std::string* usable_tag_of_id(const std::string& id);
  // Whether no two nodes share an id.
  bool ids_unique() const { return by_id_.size() == in.nodes.size(); }
  void warn(std::string w);
  // Puts the outbounds the written nodes dial through (their companions) into the document's outbounds.
  void add_companions(util::Json& config) const;

 private:
  // Keys view the inputs' texts or own_tags_, which outlive the maps.
  std::vector<const std::string*> tags_;  // the node's name, or one of own_tags_
  std::deque<std::string> own_tags_;
  std::vector<std::optional<util::Json>> outbounds_;
  std::vector<char> converted_;
  std::vector<signed char> usable_;  // -1 unknown
  std::vector<std::optional<outbound::Converted>> built_;  // by usable(), not yet handed to outbound()
  // Keys are views of the nodes' texts and of own_tags_.
  std::unordered_map<std::string_view, std::size_t> by_id_, by_tag_;
  mutable std::optional<std::unordered_map<std::string_view, std::size_t>> by_name_;  // built when first asked for
  std::set<std::string> said_;
  std::map<std::size_t, std::vector<util::Json>> companions_;  // by node
};

// ---- strategies ----

// Strategies by id and by name (a name keeps its first strategy unless that one is "direct"/"block").
using StrategyIndex = std::unordered_map<std::string, const Strategy*>;
StrategyIndex index_strategies(const std::vector<Strategy>& strategies);

struct StrategyExpansion {
  std::vector<std::string> members;  // outbound tags: node tags, "direct", "block"
  std::set<std::string> node_ids;
};
// node_tags: node id → outbound tag of the nodes that can take part.
StrategyExpansion expand_strategy_members(const Strategy& s, const StrategyIndex& index,
                                          const std::unordered_map<std::string, std::string>& node_tags,
                                          std::set<std::string>& visited);
// The same with the tags looked up one id at a time (null: the node takes no part).
using NodeTagLookup = std::function<const std::string*(const std::string& id)>;
StrategyExpansion expand_strategy_members(const Strategy& s, const StrategyIndex& index, const NodeTagLookup& node_tag,
                                          std::set<std::string>& visited);

// One member of an expanded strategy: its outbound tag, and the node behind it.
struct GroupMember {
  static constexpr std::size_t kSpecial = static_cast<std::size_t>(-1);  // "direct" or "block"
  const std::string* tag;  // the generation's node tag, or a static "direct"/"block"
  std::size_t node;
  bool is_node() const { return node != kSpecial; }
};
using GroupMembers = std::vector<GroupMember>;

// One strategy's own members with their names looked up: a node position (only nodes the kernel
// can run), "direct"/"block", or a member strategy. Its selected member comes last, as a node.
struct ExpansionStep {
  enum Kind : unsigned char { node, direct, block, strategy } kind;
  std::size_t position = 0;
  const Strategy* sub = nullptr;
};

// The outbound tags a document holds. Most are texts that outlive the set (node tags, strategy and
// preset names): those are held as views, the others as copies.
class TagSet {
 public:
  bool count(std::string_view t) const { return index_.contains(t); }
  void reserve(std::size_t n) { index_.reserve(n); }
  // t must outlive the set.
  void insert_view(std::string_view t) { index_.insert(t); }
  void insert(std::string_view t) {
    if (!index_.contains(t)) index_.insert(own_.emplace_back(t));
  }

 private:
  std::unordered_set<std::string_view> index_;
  std::deque<std::string> own_;
};

struct OutboundResolver {
  std::vector<util::Json> added_outbounds;
  std::string default_tag;
  TagSet tags;
  const StrategyIndex* index = nullptr;
  // The members of the strategy under each index key, expanded when first asked for (as
  // expand_strategy_members gives them, over the nodes the kernel can run).
  std::unordered_map<std::string, GroupMembers> expanded;
  const GroupMembers& members_of(Generation& g, const std::string& key);
  std::map<std::string, std::string> template_groups;
  std::unordered_map<std::string, const OutboundPresetEntry*> presets_by_name;
  std::unordered_map<std::string, std::string> resolved;
  // Each strategy's steps, looked up once: a strategy is reached by every group that nests it.
  std::unordered_map<const Strategy*, std::vector<ExpansionStep>> steps;
  // Scratch of members_of and place_node, by node position.
  std::vector<std::uint32_t> seen_stamp;
  std::uint32_t stamp = 0;
  std::vector<char> placed;
};
OutboundResolver new_outbound_resolver(Generation& g, const util::Json& base_outbounds, const StrategyIndex& index,
                                       const std::string& proxy_tag,
                                       std::map<std::string, std::string> template_groups = {});
std::string resolve_strategy_outbound(Generation& g, OutboundResolver& r, const std::string& target);
// A chain as the kernel takes it: copies of the hop nodes, each dialing through the one before, the
// last tagged with the chain's name. Returns false when the chain has no node hop.
bool add_chain(Generation& g, OutboundResolver& r, const std::string& name, const std::vector<std::string>& hops);
bool add_chain(Generation& g, OutboundResolver& r, const std::string& name, const GroupMembers& hops);

// Nothing for a disabled policy, and nothing for one without a "service" keyword (an empty keyword
// would match every domain).
std::optional<util::Json> service_policy_rule(Generation& g, const util::Json& policy, OutboundResolver& r,
                                              const std::string& proxy_tag);

util::Json group_outbound(const std::string& type, const std::string& tag, const std::vector<std::string>& members,
                          const std::optional<std::string>& default_member = std::nullopt);
util::Json group_outbound(const std::string& type, const std::string& tag, const GroupMembers& members,
                          const std::optional<std::string>& default_member = std::nullopt);

}  // namespace zephlin::config::effective
