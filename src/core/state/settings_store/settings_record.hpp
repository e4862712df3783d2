#pragma once
// The field table of the typed settings (settings.hpp), for the code that reads or writes them as a
// record.
#include "core/state/settings_store/settings.hpp"
#include "util/record.hpp"

namespace zephlin::settings_store {
const util::rec::Table<Settings>& record_table(const Settings*);
const util::rec::Table<MigrationReport>& record_table(const MigrationReport*);
}  // namespace zephlin::settings_store
