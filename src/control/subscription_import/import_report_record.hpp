#pragma once
// The field table of the migration report, for records that carry it.
#include "control/subscription_import/import_report.hpp"
#include "util/record.hpp"

namespace zephlin::subscription_import {
const util::rec::Table<MigrationReport>& record_table(const MigrationReport*);
}  // namespace zephlin::subscription_import
