/*
 * Turns the member texts of a template's groups into nodes, either as node ids gathered across
 * nested groups or as the outbound names of one group. Both walks test a member in the same order:
 * a DIRECT or REJECT word, then another group's name, then the node list through MemberMatcher.
 * The matcher tries an exact node name, then a word for the whole world, then region keywords. It
 * caches its answers, so a caller handling many groups should build one matcher and pass it to
 * each call.
 */
#include "core/templates/template_import/template_import.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <unordered_set>

#include "core/nodes/node_store/proxy_node.hpp"
#include "util/text/ascii.hpp"
#include "core/nodes/region/region.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::template_import {
namespace {

// `region` is compared for equality with what region::detect_region returns, so a row spelled
// differently would match no node. Keywords must be lower-case, because the member text is
// lower-cased before the search.
struct MemberRegion {
  std::string_view region;
  std::vector<std::string_view> keywords;
};

// Member texts name regions more loosely than node names do, so this table is its own.
const std::array<MemberRegion, 14>& member_region_table() {
  static const std::array<MemberRegion, 14> t = {{
      {"香港", {"hk", "hongkong", "hong kong"}},
      {"台湾", {"tw", "taiwan", "taipei"}},
      {"日本", {"jp", "japan", "tokyo", "osaka"}},
      {"韩国", {"kr", "korea", "seoul"}},
      {"新加坡", {"sg", "singapore"}},
      {"美国", {"us", "usa", "united states", "america", "los angeles", "san jose", "seattle"}},
      {"英国", {"uk", "united kingdom", "london"}},
      {"德国", {"de", "germany", "frankfurt", "berlin"}},
      {"法国", {"fr", "france", "paris"}},
      {"荷兰", {"nl", "netherlands", "amsterdam"}},
      {"澳大利亚", {"au", "australia", "sydney"}},
      {"加拿大", {"ca", "canada", "toronto", "vancouver"}},
      {"巴西", {"br", "brazil"}},
      {"波兰", {"pl", "poland"}},
  }};
  return t;
}

// Looked for anywhere in the lower-cased text and before the regions, so "Global US" takes the
// full node list, not the US nodes.
constexpr std::array<std::string_view, 6> kGlobalWords = {"global", "world", "all", "全部", "所有", "全球"};

bool is_az(char c) { return c >= 'a' && c <= 'z'; }

// Short letter keywords count only standing alone, so "us" is not found in "russia".
bool keyword_in(std::string_view text, std::string_view kw) {
  // Longer keywords match anywhere in the text. One or two letters need a neighbour outside a-z on
  // both sides; digits, punctuation and the ends of the text qualify, so "hk01" and "us-west"
  // match.
  const bool short_letters = kw.size() <= 2 && std::all_of(kw.begin(), kw.end(), is_az);
  if (!short_letters) return text.find(kw) != std::string_view::npos;
  // A rejected hit does not end the search: in "russia us" the hit at 1 sits between letters, the
  // next one at 7 stands alone and gives true.
  for (std::size_t at = text.find(kw); at != std::string_view::npos; at = text.find(kw, at + 1)) {
    const bool before = at > 0 && is_az(text[at - 1]);
    const bool after = at + kw.size() < text.size() && is_az(text[at + kw.size()]);
    if (!before && !after) return true;
  }
  return false;
}

std::string trimmed_lower(std::string_view s) { return util::text::to_lower(util::text::trim(s)); }

// Names are compared exactly, case and spaces included. With "Auto" at positions 1 and 4, a member
// naming it leads to 4.
std::map<std::string, std::size_t> group_positions(const std::vector<LayerStrategy>& groups) {
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < groups.size(); ++i) at[groups[i].name] = i;  // the later group wins
  return at;
}

}  // namespace

std::vector<LayerStrategy> imported_strategies(const util::Json& layers) {
  return template_store::layer_imported_strategies(layers);
}

// Nodes whose names are equal after trimming and lower-casing share one entry, so a member with
// that name answers with each of their positions.
MemberMatcher::MemberMatcher(const std::vector<ProxyNode>& nodes) : nodes_(nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) by_name_[trimmed_lower(nodes[i].name)].push_back(i);
}

// Const towards the caller, yet it fills the mutable caches, so threads must not share a matcher
// without a lock. The returned reference points into answered_ and outlasts later calls, since
// unordered_map keeps its elements in place when it rehashes.
const std::vector<std::size_t>& MemberMatcher::match(const std::string& member) const {
  if (auto it = answered_.find(member); it != answered_.end()) return it->second;
  // The entry exists, empty, before the search starts, so a text that matches nothing is
  // remembered as well.
  std::vector<std::size_t>& at = answered_[member];
  // A full node name beats the looser readings: if a node is called "US 01", that member gives
  // this node and not the whole region.
  if (auto named = by_name_.find(trimmed_lower(member)); named != by_name_.end()) return at = named->second;
  const std::string t = util::text::to_lower(member);
  for (std::string_view w : kGlobalWords)
    if (t.find(w) != std::string::npos) {
      for (std::size_t i = 0; i < nodes_.size(); ++i) at.push_back(i);
      return at;
    }
  std::vector<std::string_view> regions;
  // A text may name several regions: "hk/jp" collects two rows, and nodes of either are taken.
  for (const MemberRegion& row : member_region_table()) {
    bool hit = t.find(row.region) != std::string::npos;
    for (std::size_t i = 0; !hit && i < row.keywords.size(); ++i) hit = keyword_in(t, row.keywords[i]);
    if (hit) regions.push_back(row.region);
  }
  if (regions.empty()) return at;
  // The sizes agree once the loop has run, so detection happens a single time, and regions_[i]
  // belongs to nodes_[i].
  if (regions_.size() != nodes_.size()) {
    regions_.reserve(nodes_.size());
    for (const ProxyNode& n : nodes_) regions_.push_back(region::detect_region(n));
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (std::find(regions.begin(), regions.end(), regions_[i]) != regions.end()) at.push_back(i);
  return at;
}

namespace {
bool is_special(const std::string& upper) { return upper == "DIRECT" || upper == "REJECT" || upper == "REJECT-DROP"; }

// Case mapping leaves every ASCII byte but a letter as it is: a text with a space, a digit or any other
// such byte never upper-cases to DIRECT or REJECT(-DROP), and most node names are passed over unmapped.
bool may_be_special(std::string_view text) {
  // Bytes from 0x80 up pass the filter, because a few non-ASCII letters have an ASCII capital,
  // such as the dotless i.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x80 && c != '-' && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return false;
  return true;
}

template <class Seen>
void append_unique(std::vector<std::string>& out, Seen& seen, const std::string& v) {
  if (seen.insert(v).second) out.push_back(v);
}

void expand_into(const std::vector<LayerStrategy>& groups, std::size_t index, const MemberMatcher& nodes,
                 const std::map<std::string, std::size_t>& at, std::set<std::size_t>& visited,
                 std::vector<std::string>& out, std::set<std::string>& seen) {
  // Marking the group before reading its members is what ends a cycle: with A holding B and B
  // holding A, the second arrival at A returns at once.
  if (index >= groups.size() || !visited.insert(index).second) return;
  for (const std::string& e : groups[index].nodeNames) {
    // These words name no node. Tested before the group names, they win over a group called
    // "Direct".
    if (may_be_special(e) && is_special(util::text::to_upper(e))) continue;
    if (auto g = at.find(e); g != at.end()) {
      expand_into(groups, g->second, nodes, at, visited, out, seen);
      continue;
    }
    for (std::size_t i : nodes.match(e)) append_unique(out, seen, nodes.nodes()[i].id);
  }
}
}  // namespace

std::vector<std::string> expand_group_nodes(const std::vector<LayerStrategy>& groups, std::size_t index,
                                            const std::vector<ProxyNode>& nodes, std::set<std::size_t>& visited) {
  return expand_group_nodes(groups, index, MemberMatcher(nodes), visited);
}

// `visited` keeps its marks after the call: a second call with the same set skips groups the first
// one entered, so pass an empty set for an independent answer.
std::vector<std::string> expand_group_nodes(const std::vector<LayerStrategy>& groups, std::size_t index,
                                            const MemberMatcher& nodes, std::set<std::size_t>& visited) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  expand_into(groups, index, nodes, group_positions(groups), visited, out, seen);
  return out;
}

std::vector<std::string> resolve_group_members(const std::vector<LayerStrategy>& groups, std::size_t index,
                                               std::string_view template_id, const std::vector<ProxyNode>& nodes,
                                               const std::map<std::string, std::string>& tags) {
  return resolve_group_members(groups, index, template_id, MemberMatcher(nodes), tags);
}

namespace {
// Goes one level deep: a nested group becomes the tag of its own kernel group, so no cycle guard
// is needed. Members that match nothing add nothing, and the result may be empty.
template <class Tags>
std::vector<std::string> resolve_members(const std::vector<LayerStrategy>& groups, std::size_t index,
                                         std::string_view template_id, const MemberMatcher& nodes, const Tags& tags) {
  std::vector<std::string> out;
  if (index >= groups.size()) return out;
  std::unordered_set<std::string> seen;
  const auto at = group_positions(groups);
  for (const std::string& e : groups[index].nodeNames) {
    const std::string upper = may_be_special(e) ? util::text::to_upper(e) : std::string();
    if (upper == "REJECT" || upper == "REJECT-DROP") {
      append_unique(out, seen, "block");
    } else if (upper == "DIRECT") {
      append_unique(out, seen, "direct");
    } else if (auto g = at.find(e); g != at.end()) {
      // The number is the group's position in the list: for template id "t1", a member naming the
      // group at 3 gives "tplgrp_t1_3". Reordering the groups changes these names.
      append_unique(out, seen, "tplgrp_" + std::string(template_id) + "_" + std::to_string(g->second));
    } else {
      for (std::size_t i : nodes.match(e)) {
        const ProxyNode& n = nodes.nodes()[i];
        auto t = tags.find(n.id);
        // Duplicates are judged by the outbound name, not the node id, so two nodes with the same
        // tag yield one entry.
        append_unique(out, seen, t != tags.end() ? t->second : n.name);
      }
    }
  }
  return out;
}
}  // namespace

std::vector<std::string> resolve_group_members(const std::vector<LayerStrategy>& groups, std::size_t index,
                                               std::string_view template_id, const MemberMatcher& nodes,
                                               const std::map<std::string, std::string>& tags) {
  return resolve_members(groups, index, template_id, nodes, tags);
}

std::vector<std::string> resolve_group_members(const std::vector<LayerStrategy>& groups, std::size_t index,
                                               std::string_view template_id, const MemberMatcher& nodes,
                                               const std::unordered_map<std::string, std::string>& tags) {
  return resolve_members(groups, index, template_id, nodes, tags);
}

}  // namespace zephlin::template_import
