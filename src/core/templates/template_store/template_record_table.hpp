#pragma once
// Field tables of the template records, for code that reads them inside larger records.
#include "core/templates/template_store/template_record.hpp"
#include "util/record.hpp"

namespace zephlin {
const util::rec::Table<TemplateRecord>& record_table(const TemplateRecord*);
const util::rec::Table<ImportedStrategyLite>& record_table(const ImportedStrategyLite*);
const util::rec::Table<MatcherLite>& record_table(const MatcherLite*);
const util::rec::Table<SemanticGroupLite>& record_table(const SemanticGroupLite*);
const util::rec::Table<ImportedRuleSetLite>& record_table(const ImportedRuleSetLite*);
}  // namespace zephlin
