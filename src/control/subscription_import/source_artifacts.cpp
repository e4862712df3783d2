/*
 * Finds and deletes what a subscription brought along besides its nodes. The templates lead: their
 * ids are looked up by the source id, and rules, rule sets and strategies are then removed by
 * either the source id or one of those template ids. The routing-edit lock is held throughout, and
 * each removal joins the caller's change. The first failure ends the work without undoing earlier
 * removals, so the caller has to drop the change.
 */
#include "control/subscription_import/source_artifacts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/aggregate/app_state/app_state.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_store/template_store.hpp"

namespace zephlin::subscription_import {

std::vector<std::string> template_ids_of_subscription(const std::vector<TemplateRecord>& templates,
                                                      const std::string& subscription_id) {
  std::vector<std::string> out;
  for (const auto& t : templates) {
    if (template_store::rule_layers(t).sourceSubscriptionId == subscription_id) out.push_back(t.id);
  }
  return out;
}

util::Result<RemovedArtifacts> remove_source_artifacts(AppState& st, const std::string& source_id,
                                                       util::store_file::Batch* change) {
  RemovedArtifacts out;
  std::lock_guard edit(st.routing_edits);
  out.templates = template_ids_of_subscription(st.template_store->list(), source_id);
  for (const auto& id : out.templates)
    if (auto removed = st.template_store->remove(id, change); !removed.ok()) return util::err(removed.error());

  const std::set<std::string> template_ids(out.templates.begin(), out.templates.end());
  // Gathered while the rules still exist: their removal below answers only a count, and the last
  // step needs the ids.
  std::set<std::string> rule_ids;
  for (const auto& r : st.rule_store->list_rules()) {
    const bool by_source = r.sourceSubscriptionId && *r.sourceSubscriptionId == source_id;
    const bool by_template = r.sourceTemplateId && template_ids.count(*r.sourceTemplateId);
    if (by_source || by_template) rule_ids.insert(r.id);
  }
  auto rules = st.rule_store->remove_by_source(source_id, out.templates, change);
  if (!rules.ok()) return util::err(rules.error());
  auto rule_sets = st.ruleset_store->remove_by_source(source_id, out.templates, change);
  if (!rule_sets.ok()) return util::err(rule_sets.error());
  auto strategies = st.strategy_store->remove_by_source(source_id, out.templates, change);
  if (!strategies.ok()) return util::err(strategies.error());
  out.rules = *rules;
  out.rule_sets = *rule_sets;
  out.strategies = *strategies;
  if (!rule_ids.empty()) {
    for (const auto& s : st.strategy_store->list()) {
      // Such a strategy may lack the source's tags, so it is found through its rule: with "r1"
      // removed, "sg_migrated_x" bound to "r1" goes, while a strategy bound to "r1" under another
      // id prefix stays.
      if (!s.id.starts_with("sg_migrated_") || !s.classifierRef || !rule_ids.count(*s.classifierRef)) continue;
      auto removed = st.strategy_store->delete_strategy(s.id, change);
      if (!removed.ok()) return util::err(removed.error());
      // Added to the tagged strategies counted above; an id the store no longer had adds nothing.
      if (*removed) ++out.strategies;
    }
  }
  return out;
}

}  // namespace zephlin::subscription_import
