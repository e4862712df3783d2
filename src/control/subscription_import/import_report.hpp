#pragma once
// The record of the last import in the settings ("lastMigration"), which the front end shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin {
class AppState;
}

namespace zephlin::subscription_import {

using settings_store::MigrationReport;

// The settings' "lastMigration" as a report; none when it is missing or not of that form.
std::optional<MigrationReport> last_migration_report(const settings_store::Settings& settings);

// {"at", "source", "format", "imported", "warnings", "kept"}, kept being the nodes stored now. A
// failed settings save is ignored.
util::Status record_import_report(AppState& state, std::string_view format, std::string_view source, std::uint64_t imported,
                          const std::vector<std::string>& warnings, util::store_file::Batch* change = nullptr);

}  // namespace zephlin::subscription_import
