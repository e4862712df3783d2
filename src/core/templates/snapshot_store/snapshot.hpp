#pragma once
// One configuration snapshot of the short history in snapshots.json.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin {

struct Snapshot {
  std::string id;
  std::uint64_t v = 0;
  std::string at;
  std::uint64_t nodeCount = 0;
  std::string by;
  std::string diff;
  std::vector<std::string> includes;
  std::optional<util::JsonValue> settings;  // a JSON object: the settings in their stored form
  std::optional<util::JsonValue> rules;     // a JSON array of user rules; null when the copy failed
  std::uint64_t dnsLogCount = 0;
  // true: taken at the user's word (create_snapshot); automatic ones never push these out.
  std::optional<bool> manual;
  std::optional<util::JsonValue> strategies;  // a JSON array of the strategies, in full snapshots
  // Only in snapshots of everything a change may replace (the one before a cloud restore, the one
  // before rolling back to such a snapshot); absent means not recorded, never empty. Urls that name
  // credentials hold references to the snapshot's own entries.
  std::optional<util::JsonValue> ruleSets;    // a JSON array of rule-set entries
  std::optional<util::JsonValue> presets;     // a JSON array of outbound presets
  std::optional<std::string> defaultPresetId;  // with presets: absent is no default preset
  std::optional<util::JsonValue> subSources;  // a JSON array of subscription sources
  std::optional<util::JsonValue> templates;   // a JSON array of routing templates
  bool operator==(const Snapshot&) const = default;
};

namespace snapshot_store {

// {"v", "at", "by"}, as the kernel information lists each snapshot.
util::OJson summary(const Snapshot& snapshot);

}  // namespace snapshot_store
}  // namespace zephlin
