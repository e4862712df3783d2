/*
 * Ties the field names of the rule-set and preset command arguments to the members of their input
 * records. Each record_table overload builds its table on the first call and returns that same
 * table afterwards. The pointer parameter is never read; its type only selects the overload.
 */
#include "core/rulesets/ruleset_store/rule_set_inputs_record.hpp"
#include "util/record_define.hpp"

namespace zephlin {
namespace rec = util::rec;

const rec::Table<AddRuleSetInput>& record_table(const AddRuleSetInput*) {
  using I = AddRuleSetInput;
  // A missing "autoUpdate" or "channel" takes its default; null is refused like any non-string.
  static const rec::Table<I> t{"AddRuleSetInput",
                               {
                                   rec::required("name", &I::name),
                                   rec::required("type", &I::type),
                                   rec::optional("url", &I::url),
                                   rec::defaulted("autoUpdate", &I::autoUpdate),
                                   rec::defaulted("channel", &I::channel),
                                   rec::optional("format", &I::format),
                               }};
  return t;
}

const rec::Table<UpsertPresetInput>& record_table(const UpsertPresetInput*) {
  using I = UpsertPresetInput;
  // "id" may be absent because upsert_outbound_preset then makes a new one, while a given id is
  // used unchanged.
  static const rec::Table<I> t{"UpsertPresetInput",
                               {
                                   rec::optional("id", &I::id),
                                   rec::required("name", &I::name),
                                   rec::required("mode", &I::mode),
                                   rec::required("nodeIds", &I::nodeIds),
                                   rec::optional("selectedNodeId", &I::selectedNodeId),
                               }};
  return t;
}

const rec::Table<UpdateRuleSetInput>& record_table(const UpdateRuleSetInput*) {
  using I = UpdateRuleSetInput;
  // Every field is optional because absence decides the action: update_rule_set saves content or
  // settings when they are given and starts a download when none of them is.
  static const rec::Table<I> t{"UpdateRuleSetInput",
                               {
                                   rec::optional("autoUpdate", &I::autoUpdate),
                                   rec::optional("channel", &I::channel),
                                   rec::optional("content", &I::content),
                               }};
  return t;
}

}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::AddRuleSetInput);
ZEPHLIN_RECORD(zephlin::UpsertPresetInput);
ZEPHLIN_RECORD(zephlin::UpdateRuleSetInput);
