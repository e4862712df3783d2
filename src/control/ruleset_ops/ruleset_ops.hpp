#pragma once
// Rule-set and preset operations that reach beyond the store: downloads with the program's HTTP client
// and connection, the batch runner, and the preset removals that must also forget the default. The
// ones that end with a re-apply are a layer above.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin {
class AppState;
struct RegionPools;
struct UpsertPresetInput;
namespace ruleset_download {
struct Route;
}
}  // namespace zephlin

namespace zephlin::ruleset_ops {

inline constexpr std::size_t kDownloadBatch = 4;

struct RefreshCounts {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
};

// The state's host policy, plus the local mixed port while connected (for "proxy" sets).
ruleset_download::Route download_route(AppState& state);

// One remote set with the state's client and route.
util::Result<std::pair<std::uint64_t, std::uint64_t>> update_remote(AppState& state, const std::string& id);

// Runs work over ids in batches of at most kDownloadBatch at once; a batch ends when all its work has;
// on_done gets each result in the batch's order once the batch has ended. Work that throws gives
// false. A thread the system refuses leaves its share of the batch to the others.
void run_in_batches(const std::vector<std::string>& ids, const std::function<bool(const std::string&)>& work,
                    const std::function<void(const std::string&, bool)>& on_done);

// Every set of type "REMOTE"; failures are recorded in the sets' status.
RefreshCounts update_all(AppState& state);

// "error: <message>", the status a failed download leaves on its set.
std::string error_status(const std::string& message);
// The sets a template brought in that have a URL, one after another; no re-apply.
RefreshCounts refresh_template_sets(AppState& state, const std::string& template_id);

util::Status upsert_outbound_preset(AppState& state, const UpsertPresetInput& input);

// Removals that also clear "defaultPresetId" in the settings and the store's default preset id when
// either names a preset that went. The error: a file that could not be written. Handed a change, every
// save is part of it.
util::Result<bool> delete_outbound_preset(AppState& state, const std::string& id);
util::Result<bool> prune_preset_nodes(AppState& state, const std::set<std::string>& removed_node_ids,
                                      util::store_file::Batch* change = nullptr);
util::Result<std::size_t> generate_region_presets(AppState& state, util::store_file::Batch* change = nullptr);
// The same from the pools of the list made beforehand.
util::Result<std::size_t> set_region_presets(AppState& state, RegionPools pools, util::store_file::Batch* change = nullptr);

}  // namespace zephlin::ruleset_ops
