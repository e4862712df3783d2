#pragma once
// The field tables of the detection's job and rows, for code that writes them inside larger records.
#include "core/diagnostics/unlock_detector/unlock_job.hpp"
#include "util/record.hpp"

namespace zephlin::unlock_detector {
const util::rec::Table<UnlockNodeResult>& record_table(const UnlockNodeResult*);
const util::rec::Table<UnlockJob>& record_table(const UnlockJob*);
}  // namespace zephlin::unlock_detector
