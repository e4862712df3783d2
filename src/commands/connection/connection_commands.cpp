#include "commands/connection/connection_commands.hpp"
#include "commands/connection/connection_answers.hpp"

#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/kernel/connection/connect_input.hpp"
#include "core/kernel/connection/connection.hpp"
#include "util/time_util.hpp"
#include "control/connection_control/connection_control.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/rulesets/ruleset_download/download.hpp"
#include "platform/http_client.hpp"

namespace zephlin::commands::connection {
namespace {

util::Result<zephlin::connection_control::ConnectResult> connect(AppHandle& app, AppState& st, zephlin::connection::ConnectInput input) {
  return zephlin::connection_control::connect(&app, st, input);
}

util::Result<Disconnected> disconnect(AppHandle& app, AppState& st) {
  // A disconnect the daemon could not confirm says so instead of answering disconnected.
  if (auto done = zephlin::connection_control::disconnect(&app, st); !done.ok()) return util::err(done.error());
  return Disconnected{};
}

// An unchanged configuration answers ok without a reload; a failed restart answers its error.
util::Result<Reloaded> reload_config(AppHandle& app, AppState& st) {
  if (st.connection_state() != ConnectionState::connected) return util::err("当前未连接，无法热重载");
  std::string refusal;
  switch (zephlin::connection_control::reapply(&app, st, &refusal)) {
    case zephlin::connection_control::ReapplyOutcome::not_connected: return util::err("当前未连接，无法热重载");
    case zephlin::connection_control::ReapplyOutcome::kept_running:
      return util::err("新配置未通过检查，内核仍以原配置运行: " + refusal);
    case zephlin::connection_control::ReapplyOutcome::failed:
      return util::err(st.last_error().value_or("重启 sing-box 失败"));
    case zephlin::connection_control::ReapplyOutcome::no_configuration:
      return util::err("配置生成失败，无法热重载: " + zephlin::connection_control::build_effective_config(st).error());
    case zephlin::connection_control::ReapplyOutcome::unchanged: return Reloaded{true, "config_unchanged", false};
    case zephlin::connection_control::ReapplyOutcome::switched_live: return Reloaded{true, "selection_switched", false};
    case zephlin::connection_control::ReapplyOutcome::reloaded: return Reloaded{true, std::nullopt, true};
  }
  return util::err("当前未连接，无法热重载");
}

util::Result<zephlin::connection_control::ConnectionDetails> details(AppState& st) {
  return zephlin::connection_control::get_connection_details(st);
}
util::Result<zephlin::connection_control::ConnectionCheck> verify(AppState& st) { return zephlin::connection_control::verify_connection(st); }

// The system's own words for what it did.
util::Result<std::string> apply_proxy(AppState& st, std::string host, std::uint16_t port) {
  return st.connection->system->apply_system_proxy(host, port);
}
util::Result<std::string> clear_proxy(AppState& st) { return st.connection->system->clear_system_proxy(); }
util::Result<std::string> configure_dns(AppState& st, std::string server, std::string service) {
  return st.connection->system->configure_dns(server, service);
}
util::Result<std::string> clear_dns(AppState& st, std::string service) {
  return st.connection->system->clear_dns(service);
}

util::Result<DnsRestored> restore_dns(AppState& st) {
  auto service = zephlin::connection_control::restore_dns(st);
  if (!service.ok()) return util::err(service.error());
  return DnsRestored{true, true, *service};
}

util::Result<TunCheck> check_tun() { return TunCheck{}; }

util::Result<BlockedEvents> blocked_events(AppState& st) {
  return BlockedEvents{st.kernel->block_inspect(), st.kernel->blocked_events(), true, st.kernel->blocked_count_today()};
}

util::Result<BlockInspect> set_block_inspect(AppHandle& app, AppState& st, bool enabled) {
  st.kernel->set_block_inspect(enabled);
  bool reloaded = zephlin::connection_control::apply_config_change(&app, st);
  return BlockInspect{enabled, true, reloaded};
}

}  // namespace

void register_connection_commands(CommandTable& t) {
  t.add_blocking("connect", "连接任务异常: ", connect, arg::app(), arg::state(),
                 arg::named<zephlin::connection::ConnectInput>("input"));
  t.add_blocking("disconnect", "断开任务异常: ", disconnect, arg::app(), arg::state());
  t.add("reload_config", Mode::task, reload_config, arg::app(), arg::state());
  t.add("get_connection_details", Mode::inline_call, details, arg::state());
  t.add("verify_connection", Mode::inline_call, verify, arg::state());
  t.add("apply_system_proxy", Mode::inline_call, apply_proxy, arg::state(), arg::named<std::string>("host"),
        arg::named<std::uint16_t>("port"));
  t.add("clear_system_proxy", Mode::inline_call, clear_proxy, arg::state());
  t.add("configure_dns", Mode::inline_call, configure_dns, arg::state(), arg::named<std::string>("server"),
        arg::named<std::string>("service"));
  t.add("clear_dns", Mode::inline_call, clear_dns, arg::state(), arg::named<std::string>("service"));
  t.add("restore_dns", Mode::inline_call, restore_dns, arg::state());
  t.add("check_tun", Mode::inline_call, check_tun);
  t.add("get_blocked_events", Mode::inline_call, blocked_events, arg::state());
  t.add("set_block_inspect", Mode::inline_call, set_block_inspect, arg::app(), arg::state(),
        arg::named<bool>("enabled"));
}

}  // namespace zephlin::commands::connection
