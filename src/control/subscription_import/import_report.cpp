#include "control/subscription_import/import_report.hpp"

#include "util/record_define.hpp"

#include <nlohmann/json.hpp>

#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::subscription_import {
namespace rec = util::rec;

const rec::Table<MigrationReport>& record_table(const MigrationReport*) {
  using C = MigrationReport;
  static const rec::Table<C> t{"MigrationReport",
                               {rec::required("at", &C::at), rec::required("source", &C::source),
                                rec::required("format", &C::format), rec::required("imported", &C::imported),
                                rec::required("warnings", &C::warnings), rec::required("kept", &C::kept)}};
  return t;
}

std::optional<MigrationReport> last_migration_report(const settings_store::Settings& settings) {
  if (!settings.lastMigration) return std::nullopt;
  auto r = rec::read_value<MigrationReport>(settings.lastMigration->get());
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

util::Status record_import_report(AppState& state, std::string_view format, std::string_view source,
                                  std::uint64_t imported, const std::vector<std::string>& warnings) {
  const std::size_t kept = state.node_store->node_count();
  util::Json report = {{"at", state.now_stamp()}, {"source", std::string(source)},
                       {"format", std::string(format)},  {"imported", imported},
                       {"warnings", warnings},           {"kept", kept}};
  auto saved = state.settings_store->update(
      settings_store::SettingsPatch().set(&settings_store::Settings::lastMigration, util::JsonValue(std::move(report))));
  if (!saved.ok()) return util::err(saved.error());
  return util::Status::success();
}

}  // namespace zephlin::subscription_import

ZEPHLIN_RECORD(zephlin::subscription_import::MigrationReport);
