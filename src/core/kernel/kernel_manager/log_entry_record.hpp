#pragma once
// The field table of the kernel's log entry, for code that writes it inside larger records.
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "util/record.hpp"

namespace zephlin::kernel_manager {
const util::rec::Table<LogEntry>& record_table(const LogEntry*);
}  // namespace zephlin::kernel_manager
