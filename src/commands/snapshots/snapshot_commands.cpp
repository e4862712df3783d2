/*
 * Answers the snapshot commands: create, list, compare and roll back. The handlers check what the
 * caller sent and leave the work to node_list, snapshot_rollback and the snapshot store. Failures
 * come back as error texts rather than as answers with a false flag.
 */
#include <nlohmann/json.hpp>

#include "commands/snapshots/snapshots.hpp"
#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "control/node_list/node_list.hpp"
#include "control/snapshot_rollback/snapshot_rollback.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "util/rec.hpp"

#include "util/validate.hpp"

namespace zephlin::commands::snapshots {
namespace {
using util::OJson;

Answer create_snapshot(AppState& st, std::string label) {
  // The label is checked before anything is stored, so a refused one leaves no snapshot behind.
  if (auto p = util::validate::text("label", label)) return util::err(*p);
  auto made = node_list::manual_snapshot(st, st.node_store->list_nodes(), std::move(label));
  if (!made.ok()) return util::err("创建快照失败: " + made.error());
  return util::rec::write(*made);
}

Answer get_snapshots(AppState& st) {
  OJson list = OJson::array();
  for (const Snapshot& s : st.snapshot_store->list()) list.push_back(util::rec::write(s));
  OJson out = OJson::object();
  out["snapshots"] = std::move(list);
  return out;
}

// A linear scan of the stored list; compare_snapshots runs it once for "from" and once for "to".
bool snapshot_exists(AppState& st, const std::string& id) {
  for (const Snapshot& s : st.snapshot_store->list())
    if (s.id == id) return true;
  return false;
}

Answer compare_snapshots(AppState& st, std::string from, std::string to) {
  // An unknown id would otherwise compare as an empty list and show a difference that is not there.
  for (const std::string* id : {&from, &to})
    if (!snapshot_exists(st, *id)) return util::err("快照不存在: " + id->substr(0, 64));
  // Argument order sets the direction of the difference: "from" is the old side, "to" the new one.
  // Swapping them would turn added nodes into removed ones.
  return node_list::diff(st.snapshot_store->load_body(from), st.snapshot_store->load_body(to));
}

Answer rollback_snapshot(AppHandle& app, AppState& st, std::string id) {
  // The rollback's own result is passed on unchanged, with no check of the id here.
  return zephlin::snapshot_rollback::rollback_snapshot(&app, st, id);
}

}  // namespace

void register_snapshot_commands(CommandTable& t) {
  t.add("create_snapshot", Mode::inline_call, create_snapshot, arg::state(), arg::named<std::string>("label"));
  t.add("get_snapshots", Mode::inline_call, get_snapshots, arg::state());
  t.add("compare_snapshots", Mode::inline_call, compare_snapshots, arg::state(), arg::named<std::string>("from"),
        arg::named<std::string>("to"));
  t.add("rollback_snapshot", Mode::inline_call, rollback_snapshot, arg::app(), arg::state(),
        arg::named<std::string>("id"));
}

}  // namespace zephlin::commands::snapshots
