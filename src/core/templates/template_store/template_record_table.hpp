#pragma once
// Field tables of the template records, for code that reads them inside larger records.
#include "core/templates/template_store/template_record.hpp"
#include "util/record.hpp"

namespace zephlin {
const util::rec::Table<TemplateRecord>& record_table(const TemplateRecord*);
const util::rec::Table<LayerStrategy>& record_table(const LayerStrategy*);
const util::rec::Table<LayerMatcher>& record_table(const LayerMatcher*);
const util::rec::Table<LayerSemanticGroup>& record_table(const LayerSemanticGroup*);
const util::rec::Table<LayerRuleSet>& record_table(const LayerRuleSet*);
}  // namespace zephlin
