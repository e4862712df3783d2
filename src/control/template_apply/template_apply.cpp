/*
 * Makes a template record the routing in use. The current rules, rule sets, strategies and nodes
 * are converted together with the record into new lists, which replace the stored ones; then the
 * template is activated and its switches go into the settings. A failed save does not stop the
 * steps after it: the errors are collected in step order, and an empty answer means there is
 * nothing to report.
 */
#include "control/template_apply/template_apply.hpp"

#include <nlohmann/json.hpp>

#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_import/template_convert.hpp"
#include "core/templates/template_import/template_features.hpp"
#include "core/templates/template_store/template_store.hpp"

namespace zephlin::template_apply {

std::vector<std::string> install_routing(AppState& st, const TemplateRecord& record, util::store_file::Batch* change) {
  std::vector<std::string> errors;
  auto converted = template_import::convert(st.rule_store->list_rules(), st.ruleset_store->list_rule_sets(),
                                            st.strategy_store->list(), record, st.node_store->list_nodes(), st.clock(),
                                            template_import::default_rule_set_bases());
  // The braces run all three replacements, in this order, before the loop looks at the first
  // status. If rules and strategies both fail, the rule sets are still replaced and two errors are
  // listed, the rules' first.
  for (const util::Status& saved : {st.rule_store->replace_all(std::move(converted.rules), change),
                                    st.ruleset_store->replace_rule_sets(std::move(converted.rule_sets), change),
                                    st.strategy_store->replace_all(std::move(converted.strategies), change)})
    if (!saved.ok()) errors.push_back(saved.error());
  // A record deleted meanwhile leaves nothing to activate; the routing above still stands.
  if (auto s = st.template_store->activate(record.id, change); !s.ok() && s.error() != template_store::kNotFound)
    errors.push_back(s.error());
  if (auto s = st.settings_store->update(template_import::features(record), change); !s.ok()) errors.push_back(s.error());
  return errors;
}

}  // namespace zephlin::template_apply
