/*
 * Keeps the outcome of the latest import as a single settings value: a new report replaces the one
 * before it, and reading hands back a copy.
 */
#include "control/subscription_import/import_report.hpp"

#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::subscription_import {

std::optional<MigrationReport> last_migration_report(const settings_store::Settings& settings) {
  return settings.lastMigration;
}

util::Status record_import_report(AppState& state, std::string_view format, std::string_view source,
                                  std::uint64_t imported, const std::vector<std::string>& warnings,
                                  util::store_file::Batch* change) {
  // Read from the store at this moment, so an import's own nodes count only if they were merged
  // before this call: 10 stored and 5 added first gives 15.
  const std::size_t kept = state.node_store->node_count();
  MigrationReport report{state.now_stamp(), std::string(source), std::string(format), imported, warnings, kept};
  auto saved = state.settings_store->update(
      settings_store::SettingsPatch().set(&settings_store::Settings::lastMigration, std::move(report)), change);
  if (!saved.ok()) return util::err(saved.error());
  return util::Status::success();
}

}  // namespace zephlin::subscription_import

