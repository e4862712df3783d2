#pragma once
// The field table of the migration report, for records that carry it: the report lives with the
// settings that keep it.
#include "control/subscription_import/import_report.hpp"
#include "core/state/settings_store/settings_record.hpp"
