#pragma once
// The record of the last import in the settings ("lastMigration"), which the front end shows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin {
class AppState;
}

namespace zephlin::subscription_import {

// {"at", "source", "format", "imported", "warnings", "kept"}, kept being the nodes stored now. A
// failed settings save is ignored.
void record_import_report(AppState& state, std::string_view format, std::string_view source, std::uint64_t imported,
                          const std::vector<std::string>& warnings);

}  // namespace zephlin::subscription_import
