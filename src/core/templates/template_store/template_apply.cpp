#include "core/templates/template_store/template_apply.hpp"

#include <nlohmann/json.hpp>

#include "core/state/app_state/app_state.hpp"
#include "core/kernel/connection/reapply.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_ops.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_import/template_convert.hpp"
#include "core/templates/template_import/template_features.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/store_file.hpp"

namespace zephlin::template_store {

ApplyOutcome apply_record(AppHandle* app, AppState& st, const TemplateRecord& record) {
  ApplyOutcome out;
  {
    std::lock_guard edit(st.routing_edits);
    // Rules, rule sets, strategies, the active mark and the settings change together or not at all.
    util::store_file::Batch change(st.data_dir);
    auto converted = template_import::convert(st.rule_store->list_rules(), st.ruleset_store->list_rule_sets(),
                                              st.strategy_store->list(), record, st.node_store->list_nodes(), st.clock(),
                                              template_import::default_rule_set_bases());
    for (const util::Status& saved : {st.rule_store->replace_all(std::move(converted.rules)),
                                      st.ruleset_store->replace_rule_sets(std::move(converted.rule_sets)),
                                      st.strategy_store->replace_all(std::move(converted.strategies))})
      if (!saved.ok()) out.errors.push_back(saved.error());
    // A record deleted meanwhile leaves nothing to activate; the routing above still stands.
    (void)st.template_store->activate(record.id);
    if (auto s = st.settings_store->update(template_import::features(record)); !s.ok())
      out.errors.push_back(s.error());
    if (auto s = change.commit(); !s.ok()) out.errors.push_back(s.error());
    // Started before the snapshot and the re-apply, so its downloads run while the kernel restarts.
    ruleset_store::spawn_template_set_refresh(app, st, record.id);
    st.snapshot_store->push_nodes_only(st.node_store->list_nodes().size(), "应用模板「" + record.name + "」");
  }
  out.reloaded = connection::apply_config_change(app, st);
  return out;
}

}  // namespace zephlin::template_store
