#pragma once
// Field tables of the command argument records, for the command table's argument reader.
#include "core/rulesets/ruleset_store/rule_set_inputs.hpp"
#include "util/record.hpp"

namespace zephlin {
const util::rec::Table<AddRuleSetInput>& record_table(const AddRuleSetInput*);
const util::rec::Table<UpsertPresetInput>& record_table(const UpsertPresetInput*);
const util::rec::Table<UpdateRuleSetInput>& record_table(const UpdateRuleSetInput*);
}  // namespace zephlin
