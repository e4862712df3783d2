/*
 * Combines the caller's figures for one import with the current stamp and node count, and hands
 * the report to the settings store under a single key.
 */
#include "core/subscriptions/subscription_import/import_report.hpp"

#include <nlohmann/json.hpp>

#include "core/state/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"

namespace zephlin::subscription_import {

void record_import_report(AppState& state, std::string_view format, std::string_view source, std::uint64_t imported,
                          const std::vector<std::string>& warnings) {
  // Counted at this moment, so imported nodes must already be in the store to be included.
  const std::size_t kept = state.node_store->node_count();
  util::Json report = {{"at", state.now_stamp()}, {"source", std::string(source)},
                       {"format", std::string(format)},  {"imported", imported},
                       {"warnings", warnings},           {"kept", kept}};
  (void)state.settings_store->update(util::Json{{"lastMigration", std::move(report)}});
}

}  // namespace zephlin::subscription_import
