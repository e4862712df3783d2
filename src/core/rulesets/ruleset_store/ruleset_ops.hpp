#pragma once
// Rule-set and preset operations that reach beyond the store: downloads with the program's HTTP client
// and connection, the refresh runners, the default preset and the preset removals that must also
// forget the default, each ending with the re-apply where it belongs.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
struct RegionPools;
struct UpdateRuleSetInput;
struct UpsertPresetInput;
class AppHandle;
namespace ruleset_download {
struct Route;
}
}  // namespace zephlin

namespace zephlin::ruleset_store {

inline constexpr std::size_t kDownloadBatch = 4;

struct RefreshCounts {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
};

// The state's host policy, plus the local mixed port while connected (for "proxy" sets).
ruleset_download::Route download_route(AppState& state);

// One remote set with the state's client and route.
util::Result<std::pair<std::uint64_t, std::uint64_t>> update_remote(AppState& state, const std::string& id);

// Runs work over ids in batches of at most kDownloadBatch threads; a batch ends when all its threads
// have; on_done gets each result in the batch's order once the batch has ended. A thread that throws
// gives false. Answers false when a thread could not be started (the threads already started are
// joined and the rest is skipped).
bool run_in_batches(const std::vector<std::string>& ids, const std::function<bool(const std::string&)>& work,
                    const std::function<void(const std::string&, bool)>& on_done);

// Every set of type "REMOTE"; failures are recorded in the sets' status.
RefreshCounts update_all(AppState& state);
// Remote sets never downloaded (not cached, not built-in, with a URL); re-applies when one arrived.
// A thread body: blocks until every download has ended.
void startup_fetch_uncached(AppHandle* app, AppState& state);
// The auto-update loop's download of one due set; re-applies on success, drops a failure.
void auto_update_one(AppHandle* app, AppState& state, const std::string& id);
// The sets a template brought in that have a URL, one after another; no re-apply.
RefreshCounts refresh_template_sets(AppState& state, const std::string& template_id);

// The two above started in the background; they return at once and report nothing.
void spawn_fetch_uncached(AppHandle* app, AppState& state);
// Re-applies once when at least one of the template's sets was downloaded.
void spawn_template_set_refresh(AppHandle* app, AppState& state, const std::string& template_id);

// The command bodies.
bool update_rule_set(AppHandle* app, AppState& state, const std::string& id, const UpdateRuleSetInput& input);
bool restore_builtin_rule_set(AppHandle* app, AppState& state, const std::string& id);
// {"ok", "warning", "kernel": {"reloaded"}}
util::OJson apply_default_preset(AppHandle* app, AppState& state, const std::string& id);
void upsert_outbound_preset(AppState& state, const UpsertPresetInput& input);

// Removals that also clear "defaultPresetId" in the settings and the store's default preset id when
// either names a preset that went.
bool delete_outbound_preset(AppState& state, const std::string& id);
bool prune_preset_nodes(AppState& state, const std::set<std::string>& removed_node_ids);
std::size_t generate_region_presets(AppState& state);
// The same from the pools of the list made beforehand.
std::size_t set_region_presets(AppState& state, RegionPools pools);

}  // namespace zephlin::ruleset_store
