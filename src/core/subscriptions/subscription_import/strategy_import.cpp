/*
 * Takes over a subscription's routing in two steps that the caller runs in order.
 * import_subscription_strategy parses the document, merges it with the current routing and writes
 * the result to the stores. finish_strategy_import then takes that outcome, starts the rule set
 * refresh, re-applies the configuration while connected, and builds the result record. The
 * template's id and name are what passes from the first step to the second.
 */
#include "core/subscriptions/subscription_import/strategy_import.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "core/state/app_state/app_state.hpp"
#include "core/kernel/connection/reapply.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_ops.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_import/template_convert.hpp"
#include "core/templates/template_import/template_features.hpp"
#include "core/templates/template_import/template_parse.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::subscription_import {

util::Result<ImportedTemplate> import_subscription_strategy(AppState& st, const util::Json& document,
                                                            const std::string& template_name,
                                                            const std::string& subscription_id,
                                                            const std::string& subscription_name) {
  // Parsing comes before the lock and before any write, so a document that is no template leaves
  // the stores as they were.
  auto record = template_import::parse_template(document, template_name, subscription_id, subscription_name,
                                                st.clock(), st.ids());
  if (!record) return util::err(record.error());
  // One routing edit at a time: a template applied meanwhile would interleave its replacements.
  std::lock_guard edit(st.routing_edits);
  // The results replace whole lists below, so the current lists must be read under the same lock
  // as the writes. An edit made between the two would be lost.
  auto converted = template_import::convert(st.rule_store->list_rules(), st.ruleset_store->list_rule_sets(),
                                            st.strategy_store->list(), *record, st.node_store->list_nodes(), st.clock(),
                                            template_import::default_rule_set_bases());
  // A failed save leaves the change in memory for the next save; the stores say so in the log.
  (void)st.rule_store->replace_all(std::move(converted.rules));
  (void)st.ruleset_store->replace_rule_sets(std::move(converted.rule_sets));
  (void)st.strategy_store->replace_all(std::move(converted.strategies));
  // The template is stored before it is activated, because activation names it by id alone. A
  // failed upsert is only logged, and the import goes on and still returns success.
  if (auto s = st.template_store->upsert(*record); !s.ok()) st.log.warn("template " + record->id + ": " + s.error());
  (void)st.template_store->activate(record->id);
  (void)st.settings_store->update(template_import::features(*record));
  return ImportedTemplate{record->id, record->name};
}

// Maps the result's fields to their JSON keys; a field added to the struct needs a row here as
// well.
const util::rec::Table<StrategyImportResult>& record_table(const StrategyImportResult*) {
  using R = StrategyImportResult;
  static const util::rec::Table<R> t{"StrategyImportResult",
                                     {util::rec::optional("templateId", &R::templateId),
                                      util::rec::optional("templateName", &R::templateName),
                                      util::rec::optional("error", &R::error)}};
  return t;
}

StrategyImportResult finish_strategy_import(AppHandle* app, AppState& st,
                                            const util::Result<ImportedTemplate>& imported,
                                            bool report_reapply_error) {
  StrategyImportResult out;
  // A failed import ends here: no refresh is started and the running configuration is not touched.
  if (!imported) {
    out.error = imported.error();
    return out;
  }
  out.templateId = imported->id;
  out.templateName = imported->name;
  // Started whether or not a connection is up; only the re-apply below depends on one.
  ruleset_store::spawn_template_set_refresh(app, st, imported->id);
  if (st.connection_state() == ConnectionState::connected) {
    const bool reloaded = connection::apply_config_change(app, st);
    // The id and name stay set in this case, so a result holding both templateId and error means
    // that the import succeeded but the re-apply did not. Without a recorded last error the field
    // stays absent, even though nothing was reloaded.
    if (!reloaded && report_reapply_error)
      if (auto e = st.last_error()) out.error = *e;
  }
  return out;
}

}  // namespace zephlin::subscription_import

ZEPHLIN_RECORD(zephlin::subscription_import::StrategyImportResult);
