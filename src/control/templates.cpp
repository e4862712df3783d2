#include "control/templates.hpp"

#include <mutex>

#include "control/connection.hpp"
#include "control/rulesets.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/template_store/template_apply.hpp"
#include "util/store_file.hpp"

namespace zephlin::control {

ApplyOutcome apply_template(AppHandle* app, AppState& st, const TemplateRecord& record) {
  ApplyOutcome out;
  {
    std::lock_guard edit(st.routing_edits);
    // Rules, rule sets, strategies, the active mark and the settings change together or not at all.
    util::store_file::Batch change(st.data_dir);
    out.errors = template_store::install_routing(st, record);
    if (auto s = change.commit(); !s.ok()) out.errors.push_back(s.error());
    // Started before the snapshot and the re-apply, so its downloads run while the kernel restarts.
    spawn_template_set_refresh(app, st, record.id);
    st.snapshot_store->push_nodes_only(st.node_store->list_nodes().size(), "应用模板「" + record.name + "」");
  }
  out.reloaded = apply_config_change(app, st);
  return out;
}

}  // namespace zephlin::control
