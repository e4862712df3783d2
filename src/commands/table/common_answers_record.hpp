#pragma once
// Field tables of the shared answers, for answers that hold one.
#include "commands/table/common_answers.hpp"
#include "util/record.hpp"

namespace zephlin::commands {
const util::rec::Table<ReloadAnswer>& record_table(const ReloadAnswer*);
const util::rec::Table<SavedAnswer>& record_table(const SavedAnswer*);
const util::rec::Table<OkAnswer>& record_table(const OkAnswer*);
}  // namespace zephlin::commands
