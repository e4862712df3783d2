#include "control/store_restore/store_restore.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "control/backup_bundle/backup_bundle.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/snapshot_store/snapshot_copies.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"

namespace zephlin::store_restore {
namespace {

// whole: the copy is all there was (a snapshot's), not a backup laid over what is here.
template <class Copy>
util::Result<std::vector<std::string>> put(AppState& st, Copy& c, std::optional<std::vector<ProxyNode>> nodes,
                                           bool whole, std::string_view what) {
  util::store_file::Batch change(st.data_dir);
  std::vector<std::string> errors;
  auto note = [&](const auto& s) {
    if (!s.ok()) errors.push_back(s.error());
  };
  // First: a list that cannot be saved leaves every store as it was.
  if (nodes)
    if (auto saved = st.node_store->replace_all_nodes(std::move(*nodes), &change); !saved.ok()) return util::err(saved.error());
  if (c.strategies) note(st.strategy_store->replace_all(std::move(*c.strategies), &change));
  if (c.rules) note(st.rule_store->replace_all(std::move(*c.rules), &change));
  if (c.rule_sets) note(st.ruleset_store->replace_rule_sets(std::move(*c.rule_sets), &change));
  if (c.presets) {
    for (const auto& p : st.ruleset_store->list_presets()) note(st.ruleset_store->delete_outbound_preset(p.id, &change));
    for (auto& p : *c.presets) note(st.ruleset_store->upsert_preset(std::move(p), &change));
    // The default goes with the presets it was recorded with, a built-in one too: the copy's default
    // or none, never one left from the presets just replaced.
    note(st.ruleset_store->set_default_preset_id(std::move(c.default_preset_id), &change));
  } else if (c.default_preset_id) {
    note(st.ruleset_store->set_default_preset_id(std::move(c.default_preset_id), &change));
  }
  if (c.settings) {
    auto s = whole ? st.settings_store->replace_keeping_secrets(*c.settings, &change)
                   : st.settings_store->update_json_checking_ports(*c.settings, &change);
    if (!s.ok()) errors.push_back(s.error());
  }
  if (c.sub_sources) {
    st.sub_source_store->clear_sources(&change);
    for (auto& s : *c.sub_sources) st.sub_source_store->upsert_source(std::move(s), &change);
  }
  if (c.templates) {
    if (whole) note(st.template_store->replace_all(std::move(*c.templates), &change));
    else
      for (auto& t : *c.templates) note(st.template_store->upsert(std::move(t), &change));
  }
  if (auto s = change.commit(); !s.ok()) {
    if (!change.journalled()) {
      // No file took the change: the list and the sources read back as they were.
      st.log.warn(std::string(what) + " not saved: " + s.error());
      st.reload_stores();
      return util::err(s.error());
    }
    errors.push_back(s.error());
  }
  for (const auto& e : errors) st.log.warn(std::string(what) + ": " + e);
  return errors;
}

}  // namespace

util::Result<std::vector<std::string>> write_stores(AppState& st, snapshot_store::RecordedStores& copy,
                                                    std::vector<ProxyNode> nodes) {
  return put(st, copy, std::move(nodes), true, "snapshot rollback");
}

util::Result<std::vector<std::string>> write_stores(AppState& st, backup_bundle::BundleContent& copy) {
  return put(st, copy, std::move(copy.nodes), false, "cloud restore");
}

}  // namespace zephlin::store_restore
