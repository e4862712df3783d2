#pragma once
// Rule sets, outbound presets and the stored default preset id, kept together in rulesets.json.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"
#include "util/store_file.hpp"

namespace zephlin::util {
class Clock;
class Logger;
class IdSource;
}  // namespace zephlin::util
namespace zephlin::platform {
class HttpClient;
class SecretBackend;
}
namespace zephlin::ruleset_download {
struct Route;
}

namespace zephlin {

struct ProxyNode;

// Which nodes of a list each region preset would hold: the ids of every region of at least two nodes,
// by the row of the region table (the last one is "其他"). Made from the list alone, so it can be made
// while the list is in use elsewhere (region_presets.cpp).
struct RegionPools {
  std::vector<std::vector<std::string>> by_row;
};
RegionPools region_pools(const std::vector<ProxyNode>& nodes);

// The two China sets whose ids are reserved and whose files have fixed names in "rulesets".
struct BuiltinRuleSet {
  std::string_view id;
  std::string_view name;
  std::string_view file_name;
};

namespace ruleset_store {

inline constexpr std::array<BuiltinRuleSet, 2> BUILTIN_RULE_SETS = {{
    {"builtin_geosite_cn", "GeoSite-CN", "geosite-cn.srs"},
    {"builtin_geoip_cn", "GeoIP-CN", "geoip-cn.srs"},
}};
inline constexpr std::string_view RULESETS_DIR = "rulesets";

// The set's kernel tag when no template is active: "geosite_"/"geoip_" from a name that starts with
// "geosite-"/"geoip-" (lower-cased by Unicode rules), else "rs_" and the id.
std::string default_tag(const RuleSetEntry& entry);
// The kernel tag of a rule set: "rs_tpl_<template>_<n>" for a set the active template brought,
// else "geosite_"/"geoip_" from its name, else "rs_" and its id.
std::string rule_set_tag(const RuleSetEntry& entry, const std::optional<std::string>& active_template_id);
// n of an id "tplset_<template>_<n>": digits with one optional "+", no overflow.
std::optional<std::uint64_t> parse_tplset_index(std::string_view id, std::string_view template_id);

// The set's local file in "rulesets": the fixed name of a built-in China set, else the id and ".txt".
// An id that cannot be one plain file name is refused.
util::Result<std::string> cache_file_name(const RuleSetEntry& entry);
// The id followed by suffix (".sim.json", ".source.json"), for the other files named after a set.
util::Result<std::string> id_file_name(std::string_view id, std::string_view suffix);

// "拉取失败: " and the HTTP client's own error text.
std::string fetch_error_text(std::string_view client_error);

// rulesets.json content: {"rule_sets": {...}, "presets": {...}, "default_preset_id": ...}.
struct PersistData {
  std::map<std::string, RuleSetEntry> rule_sets;
  std::map<std::string, OutboundPresetEntry> presets;
  std::optional<std::string> default_preset_id;
  bool operator==(const PersistData&) const = default;
};
util::Result<PersistData> read_persist_text(std::string_view text);
// The sets and presets that still read on their own when the whole file does not.
util::Result<util::store_file::Salvaged<PersistData>> salvage_persist_text(std::string_view text);

}  // namespace ruleset_store

class RuleSetStore {
 public:
  // Loads rulesets.json from data_dir; never fails. A file that cannot be read or parsed is moved
  // aside and the store starts empty. An empty data_dir keeps everything in memory only.
  // With secrets, a url carrying a login or a query (a token) is kept there and the file holds its
  // reference; without, urls are stored as they are.
  RuleSetStore(const std::filesystem::path& data_dir, const util::Clock& clock, util::Logger& log,
               std::shared_ptr<platform::SecretBackend> secrets = nullptr);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The folder of the sets' local files, and one set's file in it (refused for an unsafe id).
  std::filesystem::path rulesets_dir() const { return data_dir_ / ruleset_store::RULESETS_DIR; }
  util::Result<std::filesystem::path> cache_file_path(const RuleSetEntry& entry) const;

  // Every change is saved at once (as part of `change` when handed one); one whose save fails leaves
  // the store as the file holds it (read again; within a change, as the change holds it) and answers why.
  util::Status save(util::store_file::Batch* change = nullptr);
  // Reads rulesets.json again: for a change across stores whose files did not take their place.
  void reload(const std::string* from = nullptr);

  // Sorted by name (byte order), built-in first for shadowing, "shadowed" computed in the copies.
  std::vector<RuleSetEntry> list_rule_sets();
  std::optional<RuleSetEntry> get_rule_set(const std::string& id);
  util::Result<RuleSetEntry> upsert_rule_set(RuleSetEntry entry, util::store_file::Batch* change = nullptr);
  util::Status put_rule_set(RuleSetEntry entry, util::store_file::Batch* change = nullptr);
  // Refuses built-in sets and unknown ids (false).
  util::Result<bool> delete_rule_set(const std::string& id, util::store_file::Batch* change = nullptr);
  // Sets the given texts as they are; saves when the id was found, also with neither text.
  util::Result<bool> update_settings(const std::string& id, const std::optional<std::string>& auto_update,
                       const std::optional<std::string>& channel, util::store_file::Batch* change = nullptr);
  util::Result<std::size_t> remove_by_source(const std::string& subscription_id,
                                             const std::vector<std::string>& template_ids,
                                             util::store_file::Batch* change = nullptr);
  // Of two sets with one id the later is kept. Nothing changes when a set's url cannot be kept.
  util::Status replace_rule_sets(std::vector<RuleSetEntry> entries, util::store_file::Batch* change = nullptr);
  // At start-up: drops sets filed under the reserved China ids that are not flagged built-in.
  void remove_unflagged_builtin_entries();
  // Removes the url entries (of `listed`, the credential store's accounts) that no rule set has: left
  // by a change cut off between its entry and its file. Called once at start-up.
  void sweep_entries(const std::vector<std::string>& listed);

  std::optional<std::string> default_preset_id();
  util::Status set_default_preset_id(std::optional<std::string> id, util::store_file::Batch* change = nullptr);

  // Sorted by name (byte order).
  std::vector<OutboundPresetEntry> list_presets();
  util::Result<OutboundPresetEntry> upsert_preset(OutboundPresetEntry preset, util::store_file::Batch* change = nullptr);
  // One locked step: the first preset named `name` in list order is changed in place and saved.
  // False when no preset has the name.
  util::Result<bool> update_preset_named(const std::string& name, const std::function<void(OutboundPresetEntry&)>& edit,
                                         util::store_file::Batch* change = nullptr);
  // The same for the preset with the id.
  util::Result<bool> update_preset(const std::string& id, const std::function<void(OutboundPresetEntry&)>& edit,
                                   util::store_file::Batch* change = nullptr);
  // Clears the stored default preset id when it named the preset; the settings value stays.
  util::Result<bool> delete_outbound_preset(const std::string& id, util::store_file::Batch* change = nullptr);
  // Drops removed node ids from every preset, then every preset left without nodes; the ids of the
  // presets that went are added to gone_presets when given.
  util::Result<bool> prune_preset_nodes(const std::set<std::string>& removed_node_ids,
                          std::vector<std::string>* gone_presets = nullptr, util::store_file::Batch* change = nullptr);

  // One "urltest" preset per detected region with at least two nodes; a region keeps its preset id
  // between runs. Every former region preset goes; the ids that were not reused are added to
  // gone_presets when given. Saves even when nothing changed.
  util::Result<std::size_t> generate_region_presets(const std::vector<ProxyNode>& nodes, util::IdSource& ids,
                                      std::vector<std::string>* gone_presets = nullptr, util::store_file::Batch* change = nullptr);
  // The same from the pools of a list made beforehand.
  util::Result<std::size_t> set_region_presets(RegionPools pools, util::IdSource& ids,
                                 std::vector<std::string>* gone_presets = nullptr, util::store_file::Batch* change = nullptr);

  // Downloads one remote set and records the result on success: (entries, body bytes) or the
  // user-facing message. The cache file is replaced whole only after a good download. No store lock
  // is held while the network or the disk works.
  util::Result<std::pair<std::uint64_t, std::uint64_t>> update_remote(const std::string& id,
                                                                       platform::HttpClient& client,
                                                                       const ruleset_download::Route& route);
  // "lastStatus" and "updatedAt" of a known set; an unknown id changes and saves nothing.
  util::Status set_status(const std::string& id, const std::string& text);

  // Writes a stored set's text ("<id>.txt") and its converted source ("<id>.source.json"), each
  // through a temporary file; answers the number of non-blank lines. Refuses an unknown id and one
  // that cannot be a file name.
  util::Result<std::uint64_t> write_local_content(const std::string& id, const std::string& content);
  // The text to show for a set: a note for built-in sets, the file of a local set (nothing when it
  // cannot be read), the cache of a remote one or a note naming its URL.
  std::optional<std::string> get_rule_set_content(const std::string& id);

  // Writes the embedded copy of a built-in set's file; false for other ids or a failed write. Then
  // resets a stored record of that id ("cached", "cacheSize" the copy's length, no status, no time).
  bool restore_builtin(const std::string& id);

 private:
  // Reads rulesets.json (the constructor and reload), or the text `from` gives in its place.
  void load(const std::string* from = nullptr);
  // For the load's own save: a failure is logged, the store stays as read.
  void save_logged();
  // A changing operation's save: a failure is logged and answered, and the store read again (within
  // a change, as the change holds it, so what the change saved before stays).
  util::Status save_reported(util::store_file::Batch* change = nullptr);
  // A set's decompiled copy for the rule simulation goes whenever its cache file is rewritten, so
  // the simulation never answers from an older file.
  void drop_simulation_copy(const std::string& id);

  // The clock's present moment, as the entries' updatedAt stores it.
  std::string now_stamp() const;

  // The url references laid over the sets for the file (entries written first); the originals back.
  std::vector<std::pair<std::string, std::string>> urls_for_file(std::map<std::string, RuleSetEntry>& sets,
                                                                 std::map<std::string, std::string>& wanted);
  util::Status store_urls(const std::map<std::string, std::string>& wanted);
  void forget_urls(std::map<std::string, std::string> wanted, util::store_file::Batch* change);

  std::filesystem::path data_dir_;
  const util::Clock& clock_;
  util::Logger& log_;
  std::shared_ptr<platform::SecretBackend> secrets_;
  // The url entries the credential store holds for the file (account → url), under save_mutex_.
  std::map<std::string, std::string> stored_urls_;
  // Taken before the data locks, so saves never overlap and the last write holds the latest copy.
  std::mutex save_mutex_;
  // Content writes take turns, so a set's two files always come from one text.
  std::mutex content_mutex_;
  // Lock order for a save: rule sets, presets, default preset id.
  util::Guarded<std::map<std::string, RuleSetEntry>> rule_sets_{"rule_sets"};
  util::Guarded<std::map<std::string, OutboundPresetEntry>> presets_{"presets"};
  util::Guarded<std::optional<std::string>> default_preset_id_{"default_preset_id"};
};

namespace ruleset_store {
std::unique_ptr<RuleSetStore> load(const std::filesystem::path& data_dir, const util::Clock& clock, util::Logger& log,
                                   std::shared_ptr<platform::SecretBackend> secrets = nullptr);
// Whether a set's url holds what must not sit in a file in the clear: a login or a query.
bool url_carries_secret(std::string_view url);
// Why the set's url cannot be kept: one that must go to the credential store but is longer than any
// credential store takes. Refused before it is stored, since a set the file cannot hold would make
// every later save of the file fail.
std::optional<std::string> url_problem(const RuleSetEntry& entry);
// The credential account of a set's url.
std::string url_account(std::string_view id);

// A count of the rules of a file: {"count": N, "ok": true} or {"error": TEXT, "ok": false}.
struct SrsCount {
  std::optional<std::uint64_t> count;
  std::optional<std::string> error;
  bool ok = false;
};
// Counts the rules of a file inside the data folder (relative paths are taken from it).
SrsCount count_srs_entries(const std::filesystem::path& data_dir, std::string_view path);
}

}  // namespace zephlin
