#pragma once
// Field table of the subscription source, for documents that carry sources (backups, packages).
#include "core/subscriptions/sub_source_store/sub_source.hpp"
#include "util/record.hpp"

namespace zephlin {
const util::rec::Table<SubSource>& record_table(const SubSource*);
}  // namespace zephlin
