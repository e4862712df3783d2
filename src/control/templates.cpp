#include "control/templates.hpp"

#include <mutex>

#include "control/connection.hpp"
#include "control/rulesets.hpp"
#include "control/node_list/node_list.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "control/template_apply/template_apply.hpp"
#include "util/store_file.hpp"

namespace zephlin::control {

ApplyOutcome apply_template(AppHandle* app, AppState& st, const TemplateRecord& record) {
  ApplyOutcome out;
  {
    std::lock_guard edit(st.routing_edits);
    // Taken before the change, of everything it may replace (rules, rule sets, strategies, presets,
    // sources, templates and the active mark, settings), so a rollback undoes it.
    SnapshotAhead before = node_list::everything_snapshot_ahead(st, st.snapshot_store->new_id());
    if (!before.written().ok()) out.errors.push_back("应用前的快照未能保存，无法回滚: " + before.written().error());
    (void)before.list("应用模板「" + record.name + "」");
    // Rules, rule sets, strategies, the active mark and the settings change together or not at all.
    util::store_file::Batch change(st.data_dir);
    out.errors = template_apply::install_routing(st, record);
    if (auto s = change.commit(); !s.ok()) out.errors.push_back(s.error());
    // Started before the re-apply, so its downloads run while the kernel restarts.
    spawn_template_set_refresh(app, st, record.id);
  }
  out.reloaded = apply_config_change(app, st);
  return out;
}

}  // namespace zephlin::control
