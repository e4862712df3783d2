/*
 * Turns a subscription's document into a stored template and puts its routing in force. The
 * document is parsed first, then, under the routing-edit lock, the template is stored and its
 * routing installed. A document that does not parse or a template that cannot be stored fails the
 * import; later save errors travel inside a successful result.
 */
#include "control/subscription_import/strategy_import.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_import/template_parse.hpp"
#include "control/template_apply/template_apply.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/record_define.hpp"

namespace zephlin::subscription_import {

util::Result<ImportedTemplate> import_subscription_strategy(AppState& st, const util::Json& document,
                                                            const std::string& template_name,
                                                            const std::string& subscription_id,
                                                            const std::string& subscription_name,
                                                            util::store_file::Batch* change) {
  // Parsed before the lock is taken, so a rejected document touches no store and holds up no other
  // routing edit.
  auto record = template_import::parse_template(document, template_name, subscription_id, subscription_name,
                                                st.clock(), st.ids());
  if (!record) return util::err(record.error());
  // One routing edit at a time: a template applied meanwhile would interleave its replacements.
  std::lock_guard edit(st.routing_edits);
  // A template that could not be kept brings no routing that would name it.
  if (auto s = st.template_store->upsert(*record, change); !s.ok()) return util::err(s.error());
  // These errors do not turn the result into a failure: a caller that wants all or nothing must
  // check that `errors` is empty, not just that the result is ok.
  std::vector<std::string> errors = template_apply::install_routing(st, *record, change);
  return ImportedTemplate{record->id, record->name, std::move(errors)};
}

const util::rec::Table<StrategyImportResult>& record_table(const StrategyImportResult*) {
  using R = StrategyImportResult;
  // Built once, on the first call, and shared by later ones; the returned reference therefore
  // stays valid.
  static const util::rec::Table<R> t{"StrategyImportResult",
                                     {util::rec::optional("templateId", &R::templateId),
                                      util::rec::optional("templateName", &R::templateName),
                                      util::rec::optional("error", &R::error)}};
  return t;
}

}  // namespace zephlin::subscription_import

ZEPHLIN_RECORD(zephlin::subscription_import::StrategyImportResult);
