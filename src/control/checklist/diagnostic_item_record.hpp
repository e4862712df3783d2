#pragma once
// The field table of a checklist line, for code that writes it inside larger records.
#include "control/checklist/checklist.hpp"
#include "util/record.hpp"

namespace zephlin::checklist {
const util::rec::Table<DiagnosticItem>& record_table(const DiagnosticItem*);
}  // namespace zephlin::checklist
