/*
 * Answers the state commands: the two status polls, the node pick, the factory reset and the
 * strategy engine's snapshot. The polls gather their answers from the kernel, the connection and
 * the stores in AppState without changing them. get_state is the compact view; get_status also
 * builds a message for the user from failed system settings and the kernel's health. select_node
 * writes the settings file before the value in memory.
 */
#include "commands/state/state_commands.hpp"

#include "commands/table/command_table.hpp"
#include "control/connection_control/connection_control.hpp"
#include "control/data_reset/data_reset.hpp"
#include "commands/state/state_answers.hpp"
#include "util/rec.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "platform/autostart.hpp"
#include "core/strategies/strategy_engine/strategy_engine.hpp"

namespace zephlin::commands::state {
namespace {

// The host program's name in get_status.
constexpr const char* kServiceName = "zephlin-desktop";

bool kernel_running(AppState& st) { return st.kernel->process_status().running; }
// Read from the running configuration in place: the polls must not copy 25,000 outbounds each time.
std::vector<std::string> active_groups(AppState& st) {
  // config stays in scope while the tags are read, since get() hands out the configuration it
  // holds.
  if (auto config = st.kernel->running_config()) return kernel_manager::group_tags(config->get());
  return {};
}

util::Result<AppStateView> get_state(AppState& st) {
  // Read once, so that connected and connection_state in one answer cannot disagree.
  ConnectionState cs = st.connection_state();
  AppStateView out;
  out.connected = cs == ConnectionState::connected;
  out.kernel_running = kernel_running(st);
  out.connection_state = connection_state_word(cs);
  out.selected_node_id = st.selected_node();
  // The name carries the node's id, not a looked-up display name: a pick of "n1" gives node.name
  // "n1".
  if (out.selected_node_id) out.node = SelectedNode{*out.selected_node_id};
  out.last_error = st.last_error();
  out.active_groups = active_groups(st);
  if (cs == ConnectionState::connected)
    if (auto c = st.kernel->running_config()) out.tun_active = connection_control::tun_in_place(st, c->get());
  return out;
}

util::Result<StatusView> get_status(AppState& st) {
  ConnectionState cs = st.connection_state();
  StatusView out;
  out.kernel_running = kernel_running(st);
  std::optional<std::string> last = st.last_error();
  // Follows the connection state alone: a last error, or a system setting that was not applied,
  // leaves ok true.
  out.ok = cs != ConnectionState::failed;
  out.service = kServiceName;
  out.connected = cs == ConnectionState::connected;
  out.status = connection_state_word(cs);
  // Connected with a system setting that could not be changed: the message says which and why.
  const auto system = st.connection->system_outcome.copy();
  // Collects the settings that could not be made. With both failing, on errors A and B, it reads
  // "系统代理未设置: A；系统 DNS 未设置: B"; with just DNS failing, the separator is dropped.
  std::string unset;
  if (system.proxy && !system.proxy->applied) unset = "系统代理未设置: " + system.proxy->error.value_or("");
  if (system.dns && !system.dns->applied)
    unset += (unset.empty() ? "" : "；") + std::string("系统 DNS 未设置: ") + system.dns->error.value_or("");
  if (cs == ConnectionState::connected && !unset.empty()) out.message = unset;
  // A kernel not carrying while connected, with the hold keeping the traffic in: one of the program's
  // own that died, or the daemon's as its watchdog sees it (brought back, or failed).
  constexpr std::string_view kHeldUntilDisconnect = "；流量保持阻断，不会直连，断开连接后恢复普通网络";
  std::string why;
  // The program's own hold is tested first; the daemon is asked for its health when this does not
  // apply.
  if (cs == ConnectionState::connected && st.kernel->own_hold() && !out.kernel_running) {
    out.kernel_state = "failed";
    out.tun_held = true;
    out.tun_carrying = false;
    why = "内核已退出" + std::string(kHeldUntilDisconnect);
  } else if (auto health = st.kernel->daemon_health(); cs == ConnectionState::connected && health && health->state) {
    out.kernel_state = *health->state;
    out.tun_held = health->held;
    out.tun_carrying = health->carrying;
    // Another watchdog state still fills the three fields above but adds no text, so why stays
    // empty.
    if (*health->state == "unreachable") why = "内核服务无法连接；流量保持阻断，不会直连";
    if (*health->state == "restarting") why = "内核已退出，正在重启；期间流量被阻断，不会直连";
    if (*health->state == "failed")
      why = "内核无法恢复" + (health->error ? "（" + *health->error + "）" : std::string()) +
            std::string(kHeldUntilDisconnect);
  }
  // Replaces the message set earlier, putting the kernel's trouble ahead of the system settings.
  // why is filled only in the connected branches, so this too is silent when disconnected.
  if (!why.empty()) out.message = unset.empty() ? why : why + "；" + unset;
  // tun_active has three outcomes here: absent without a TUN configuration, false when there is
  // one that is not in place, true when it is. The proxy and DNS outcomes are copied only on
  // failure, so their presence in the answer signals a problem.
  if (cs == ConnectionState::connected) {
    if (auto c = st.kernel->running_config(); c && kernel_manager::config_has_tun(c->get()))
      out.tun_active = connection_control::tun_in_place(st, c->get());
    if (system.proxy && !system.proxy->applied) out.system_proxy = system.proxy;
    if (system.dns && !system.dns->applied) out.dns = system.dns;
  }
  if (last) out.last_error = StatusError{"KERNEL_ERROR", *last, true};
  // Only while node secrets could not be read: the front end can say so.
  out.credential_warning = st.node_store->credential_warning();
  // Only when the configuration the kernel was last given came with warnings.
  if (std::vector<std::string> warnings = st.generation_warnings.copy(); !warnings.empty())
    out.generation_warnings = std::move(warnings);
  return out;
}

// Checks that the node exists, stores the pick, then sets it in memory; an unknown id changes
// neither.
util::Status select_node(AppState& st, std::string node_id) {
  if (!st.node_store->get_node(node_id)) return util::err(not_found("节点", node_id));
  // Stored first: a pick the file cannot take is not this run's either.
  auto r = st.settings_store->update(settings_store::SettingsPatch().set(&settings_store::Settings::selectedNodeId, node_id));
  if (!r.ok()) return util::err(r.error());
  // A poisoned lock becomes an ordinary error status instead of an exception leaving the command.
  try {
    st.selected_node_id.set(node_id);
  } catch (const util::PoisonedLock&) {
    return util::err("poisoned lock: another task failed inside");
  }
  return {};
}

util::Result<FactoryReset> factory_reset(AppHandle&, AppState& st) {
  // A failed reset is a normal answer with ok false and the reason in message, not a command
  // error, so callers must look at ok.
  if (auto reset = data_reset::factory_reset(st); !reset.ok()) return FactoryReset{"重置设置失败: " + reset.error(), false};
  return FactoryReset{"已恢复出厂设置，云端设备记录请在账号页删除", true};
}

util::Result<EngineSnapshot> get_strategy_engine_snapshot(AppState& st) {
  return EngineSnapshot{st.strategy_engine->snapshot(), true};
}

}  // namespace

void register_state_commands(CommandTable& t) {
  t.add("factory_reset", Mode::inline_call, factory_reset, arg::app(), arg::state());
  t.add("get_state", Mode::inline_call, get_state, arg::state());
  t.add("get_status", Mode::inline_call, get_status, arg::state());
  // The argument's key is "nodeId", although the handler's parameter is node_id.
  t.add("select_node", Mode::inline_call, select_node, arg::state(), arg::named<std::string>("nodeId"));
  t.add("get_strategy_engine_snapshot", Mode::inline_call, get_strategy_engine_snapshot, arg::state());
}

}  // namespace zephlin::commands::state
