#include "control/template_control/template_control.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/connection_control/connection_control.hpp"
#include "control/ruleset_control/ruleset_control.hpp"
#include "control/node_list/node_list.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "control/template_apply/template_apply.hpp"
#include "util/store_file.hpp"

namespace zephlin::template_control {
namespace {

std::optional<std::string> commands_joined(const std::vector<std::string>& errors) {
  if (errors.empty()) return std::nullopt;
  std::string all;
  for (const auto& e : errors) all += (all.empty() ? "" : "; ") + e;
  return all;
}

}  // namespace

util::Result<ApplyOutcome> apply_template(AppHandle* app, AppState& st, const TemplateRecord& record,
                                          util::store_file::Batch* outer) {
  ApplyOutcome out;
  {
    std::lock_guard edit(st.routing_edits);
    // Taken before the change, of everything it may replace (rules, rule sets, strategies, presets,
    // sources, templates and the active mark, settings), so a rollback undoes it: a change without
    // it is refused, as a subscription fetch refuses one.
    SnapshotAhead before = node_list::everything_snapshot_ahead(st, st.snapshot_store->new_id(), outer);
    if (!before.written().ok()) return util::err(std::string(kSnapshotNotSaved) + before.written().error());
    if (auto listed = before.list_saved("应用模板「" + record.name + "」", false, outer); !listed.ok())
      return util::err(std::string(kSnapshotNotSaved) + listed.error());
    // Rules, rule sets, strategies, the active mark and the settings change together or not at all.
    util::store_file::Batch change(st.data_dir, outer);
    if (auto errors = template_apply::install_routing(st, record, &change); !errors.empty()) {
      st.reload_stores();
      return util::err(*commands_joined(errors));
    }
    if (auto c = commit_change(st, change, "template " + record.id); !c.ok()) return util::err(c.error());
    // Started before the re-apply, so its downloads run while the kernel restarts.
    ruleset_control::spawn_template_set_refresh(app, st, record.id);
  }
  out.reloaded = connection_control::apply_config_change(app, st);
  return out;
}

util::Result<TemplateDeletion> delete_template(AppHandle* app, AppState& st, const std::string& id) {
  TemplateDeletion out;
  std::lock_guard edit(st.routing_edits);
  const bool was_active = [&] {
    auto a = st.template_store->get_active();
    return a && a->id == id;
  }();
  {
    util::store_file::Batch change(st.data_dir);
    auto removed = st.template_store->remove(id, &change);
    if (removed.ok() && !*removed) return out;
    const std::vector<std::string> ids = {id};
    util::Status step = removed.ok() ? util::Status::success() : util::Status(util::err(removed.error()));
    if (step.ok())
      if (auto r = st.rule_store->remove_by_source("", ids, &change); !r.ok()) step = util::err(r.error());
    if (step.ok())
      if (auto r = st.ruleset_store->remove_by_source("", ids, &change); !r.ok()) step = util::err(r.error());
    if (step.ok())
      if (auto r = st.strategy_store->remove_by_source("", ids, &change); !r.ok()) step = util::err(r.error());
    if (step.ok() && st.template_store->list().empty()) step = st.template_store->deactivate_all(&change);
    if (!step.ok()) {
      st.reload_stores();
      return util::err(step.error());
    }
    if (auto c = commit_change(st, change, "template deletion"); !c.ok()) return util::err(c.error());
  }
  out.found = true;
  const auto rest = st.template_store->list();
  if (rest.empty()) {
    // The routing the template brought is gone: a running kernel must not keep it.
    // Whether it restarted is the connection's to show.
    connection_control::apply_config_change(app, st);
  } else if (was_active) {
    if (auto applied = apply_template(app, st, rest.front()); !applied.ok()) out.routing_error = applied.error();
  }
  // Deleting another template keeps the active one (or none): the routing is unchanged.
  return out;
}

}  // namespace zephlin::template_control
