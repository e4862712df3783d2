#include "commands/state/state_commands.hpp"

#include "commands/table/command_table.hpp"
#include "core/app_state/app_state.hpp"
#include "core/strategy_engine/strategy_engine.hpp"

namespace zephlin::ipc {
namespace {
using util::OJson;

// The host program's name in get_status.
constexpr const char* kServiceName = "zephlin-desktop";

OJson opt_text(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(); }

// No kernel manager is wired yet, so no kernel can run and no configuration has been applied.
bool kernel_running(AppState&) { return false; }
OJson active_groups(AppState&) { return OJson::array(); }

Answer get_state(AppState& st) {
  bool running = kernel_running(st);
  ConnectionState cs = st.connection_state();
  std::optional<std::string> selected = st.selected_node_id.copy();
  std::optional<std::string> last = st.last_error();
  OJson out = OJson::object();
  out["connected"] = cs == ConnectionState::connected;
  out["kernel_running"] = running;
  out["connection_state"] = connection_state_word(cs);
  if (selected) {
    OJson node = OJson::object();
    node["name"] = *selected;
    out["node"] = node;
  } else {
    out["node"] = nullptr;
  }
  out["selected_node_id"] = opt_text(selected);
  out["last_error"] = opt_text(last);
  out["active_groups"] = active_groups(st);
  out["tun_active"] = false;  // only while connected with a tun inbound applied
  return out;
}

Answer get_status(AppState& st) {
  bool running = kernel_running(st);
  ConnectionState cs = st.connection_state();
  std::optional<std::string> last = st.last_error();
  OJson out = OJson::object();
  out["ok"] = cs != ConnectionState::failed;
  out["service"] = kServiceName;
  out["kernel"] = "sing-box";
  out["kernel_running"] = running;
  out["connected"] = cs == ConnectionState::connected;
  out["status"] = connection_state_word(cs);
  out["message"] = nullptr;
  if (last) {
    OJson e = OJson::object();
    e["code"] = "KERNEL_ERROR";
    e["message"] = *last;
    e["retryable"] = true;
    out["last_error"] = e;
  } else {
    out["last_error"] = nullptr;
  }
  return out;
}

Answer select_node(AppState& st, std::string node_id) {
  try {
    st.selected_node_id.set(node_id);
  } catch (const util::PoisonedLock&) {
    return util::err("poisoned lock: another task failed inside");
  }
  util::Json patch = util::Json::object();
  patch["selectedNodeId"] = node_id;
  auto r = st.settings_store->update(patch);
  if (!r.ok()) return util::err(r.error());
  return OJson();
}

Answer get_strategy_engine_snapshot(AppState& st) {
  OJson out = OJson::object();
  out["groups"] = util::to_ordered(st.strategy_engine->snapshot_json());
  out["ok"] = true;
  return out;
}

}  // namespace

void register_state_commands(CommandTable& t) {
  t.add("get_state", Mode::inline_call, get_state, arg::state());
  t.add("get_status", Mode::inline_call, get_status, arg::state());
  t.add("select_node", Mode::inline_call, select_node, arg::state(), arg::named<std::string>("nodeId"));
  t.add("get_strategy_engine_snapshot", Mode::inline_call, get_strategy_engine_snapshot, arg::state());
}

}  // namespace zephlin::ipc
