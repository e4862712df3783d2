#pragma once
// The field table of a blocked connection's event, for code that writes it inside larger records.
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "util/record.hpp"

namespace zephlin::kernel_manager {
const util::rec::Table<BlockedEvent>& record_table(const BlockedEvent*);
}  // namespace zephlin::kernel_manager
