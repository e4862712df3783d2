#pragma once
// Field tables of the rule-import records, for code that keeps them inside larger records.
#include "core/subscriptions/clash_import/clash_import.hpp"
#include "util/record.hpp"

namespace zephlin::clash_import {
const util::rec::Table<ClashRuleEntry>& record_table(const ClashRuleEntry*);
const util::rec::Table<SemanticGroup>& record_table(const SemanticGroup*);
const util::rec::Table<ConfirmationItem>& record_table(const ConfirmationItem*);
const util::rec::Table<MergeDetail>& record_table(const MergeDetail*);
const util::rec::Table<ClashImportReport>& record_table(const ClashImportReport*);
}  // namespace zephlin::clash_import
