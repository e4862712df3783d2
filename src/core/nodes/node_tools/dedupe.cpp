/*
 * Finds duplicates in a node list and reports what stays, leaving the input unchanged. A first
 * pass compares identity keys, and a second, run unless the fingerprint alone was asked for,
 * compares the normalised names of the first pass's survivors. Both passes mark list positions in
 * one array of flags and add to the same report rows. The survivors, removed ids, counts and
 * region groups are then derived from those flags, so both passes must be finished first. List
 * order decides which node stays; the priority text is carried into the report.
 */
#include "core/nodes/node_tools/dedupe.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "core/nodes/node_store/node_store.hpp"
#include "core/nodes/node_tools/dedupe_record.hpp"
#include "core/nodes/region/region.hpp"
#include "util/text/unicode.hpp"
#include "util/record_define.hpp"

namespace zephlin::node_tools {
namespace rec = util::rec;

const rec::Table<DedupeInput>& record_table(const DedupeInput*) {
  using I = DedupeInput;
  static const rec::Table<I> t{"DedupeInput",
                               {rec::required("method", &I::method), rec::defaulted("priority", &I::priority),
                                rec::defaulted("apply", &I::apply)}};
  return t;
}

const rec::Table<DedupeRow>& record_table(const DedupeRow*) {
  using R = DedupeRow;
  static const rec::Table<R> t{"DedupeRow",
                               {rec::required("keep", &R::keep), rec::required("keepId", &R::keepId),
                                rec::required("dupes", &R::dupes), rec::required("reason", &R::reason)}};
  return t;
}

const rec::Table<DedupeRegionGroup>& record_table(const DedupeRegionGroup*) {
  using G = DedupeRegionGroup;
  static const rec::Table<G> t{"DedupeRegionGroup", {rec::required("region", &G::region), rec::required("n", &G::n)}};
  return t;
}

const rec::Table<DedupeReport>& record_table(const DedupeReport*) {
  using R = DedupeReport;
  static const rec::Table<R> t{"DedupeReport",
                               {rec::required("imported", &R::imported), rec::required("duplicated", &R::duplicated),
                                rec::required("merged", &R::merged), rec::required("grouped", &R::grouped),
                                rec::required("kept", &R::kept), rec::required("rows", &R::rows),
                                rec::required("groups", &R::groups), rec::required("method", &R::method),
                                rec::required("priority", &R::priority), rec::required("ranAt", &R::ranAt)}};
  return t;
}

std::string method_label(std::string_view method) {
  return std::string(method == kFingerprintOnly ? kFingerprintOnly : kFingerprintAndName);
}

std::string keep_priority(std::string_view priority) {
  return std::string(priority.empty() ? kDefaultPriority : priority);
}

// "HK-01 [Fast" and "hk_01fast" both give "hk01fast". Closing brackets stay in the key, so "[HK]
// 01" gives "hk]01" and does not match "HK 01".
std::string name_key(std::string_view name) {
  const std::string lower = util::text::to_lower(name);
  static constexpr std::string_view kOpenLenticular = "\xE3\x80\x90";  // 【
  std::string key;
  key.reserve(lower.size());
  // Going byte by byte does not split a character: the ASCII bytes dropped here never occur inside
  // a longer UTF-8 sequence, and the three-byte bracket is matched whole.
  for (std::size_t i = 0; i < lower.size();) {
    char c = lower[i];
    if (c == ' ' || c == '\t' || c == '-' || c == '_' || c == '[') {
      ++i;
    } else if (std::string_view(lower).substr(i, kOpenLenticular.size()) == kOpenLenticular) {
      i += kOpenLenticular.size();
    } else {
      key += c;
      ++i;
    }
  }
  return key;
}

DedupeOutcome dedupe(const std::vector<ProxyNode>& nodes, std::string_view method, std::string_view priority,
                     std::string ran_at) {
  DedupeOutcome out;
  DedupeReport& r = out.report;
  r.method = method_label(method);
  r.priority = keep_priority(priority);
  r.ranAt = std::move(ran_at);
  r.imported = nodes.size();

  // Rows are keyed by the kept node's position: two nodes with one id keep separate rows.
  std::unordered_map<std::size_t, std::size_t> row_of;
  auto add_dupe = [&](std::size_t keep, std::size_t dupe, std::string_view reason) {
    // The value offered is the index the new row is about to get, so the push has to follow at
    // once when the key is fresh. The reason is set only when the row is made; later duplicates of
    // the same kept node join it under that first reason.
    auto [it, fresh] = row_of.try_emplace(keep, r.rows.size());
    if (fresh) r.rows.push_back(DedupeRow{nodes[keep].name, nodes[keep].id, {}, std::string(reason)});
    r.rows[it->second].dupes.push_back(nodes[dupe].name);
  };

  // One flag per list position: the fingerprint pass sets it for the first node with each key, and
  // the name pass may clear it again.
  std::vector<char> alive(nodes.size(), 0);
  std::vector<std::size_t> kept;
  kept.reserve(nodes.size());
  {
    // The inner block frees the key table before the name pass builds its own.
    node_store::IdentityKeys by_fingerprint(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      auto [first, fresh] = by_fingerprint.try_emplace(nodes[i], i);
      if (fresh) {
        kept.push_back(i);
        alive[i] = 1;
      } else {
        add_dupe(first, i, kFingerprintReason);
      }
    }
  }

  // Tests the normalised label and not the argument, so an empty or unknown method runs this pass
  // too.
  if (r.method == kFingerprintAndName) {
    // Fingerprint survivors in list order, so the earliest node of a name group stays.
    std::unordered_map<std::string, std::size_t> first_with_key;
    first_with_key.reserve(kept.size());
    for (std::size_t i : kept) {
      std::string key = name_key(nodes[i].name);
      // A name made only of ignored characters says nothing about the node; without this line "-"
      // and "_ _" would merge as namesakes.
      if (key.empty()) continue;
      auto [it, fresh] = first_with_key.try_emplace(std::move(key), i);
      if (!fresh) {
        alive[i] = 0;
        add_dupe(it->second, i, kSameNameReason);
      }
    }
  }

  // Must be complete before the loop over removed nodes. If positions 0 and 2 share an id and only
  // 2 is dropped, the id is still in use and must not be listed as removed.
  std::set<std::string> surviving_ids;
  for (std::size_t i : kept) {
    if (!alive[i]) continue;
    out.survivors.push_back(nodes[i]);
    surviving_ids.insert(nodes[i].id);
  }
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!alive[i] && !surviving_ids.count(nodes[i].id)) out.removed_ids.insert(nodes[i].id);

  r.kept = out.survivors.size();
  r.duplicated = r.imported - r.kept;
  // Counts the nodes that absorbed others, not the nodes removed. Five nodes of which three are
  // the same server, with no other match, give kept 3, duplicated 2 and merged 1.
  r.merged = r.rows.size();

  // Regions in order of first appearance, then by count, largest first (stable).
  std::unordered_map<std::string, std::size_t> group_of;
  for (const ProxyNode& n : out.survivors) {
    std::string region = region::detect_region(n);
    // The region is copied into the map here, which leaves the local string free to be moved into
    // the new group below.
    auto [it, fresh] = group_of.try_emplace(region, r.groups.size());
    if (fresh) r.groups.push_back(DedupeRegionGroup{std::move(region), 0});
    ++r.groups[it->second].n;
  }
  // Sorting moves the groups and makes the indexes in group_of stale, so it has to come after the
  // last count.
  std::stable_sort(r.groups.begin(), r.groups.end(),
                   [](const DedupeRegionGroup& a, const DedupeRegionGroup& b) { return a.n > b.n; });
  r.grouped = r.groups.size();
  return out;
}

}  // namespace zephlin::node_tools

ZEPHLIN_RECORD(zephlin::node_tools::DedupeInput);
ZEPHLIN_RECORD(zephlin::node_tools::DedupeReport);
