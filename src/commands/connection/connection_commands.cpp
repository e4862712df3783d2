/*
 * Binds the connection commands to connection_control, the system switch and the kernel manager,
 * and turns their results into JSON answers. The handlers hold no state of their own: they work on
 * the AppState they are given. A failed result becomes a command error carrying its text. Answers
 * that are not failures but still did less than asked, such as a reload that was not needed, stay
 * ok and say so in their fields.
 */
#include "commands/connection/connection_commands.hpp"

#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/kernel/connection/connect_input.hpp"
#include "core/kernel/connection/connection.hpp"
#include "util/rec.hpp"
#include "util/time_util.hpp"
#include "control/connection_control/connection_control.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/rulesets/ruleset_download/download.hpp"
#include "platform/http_client.hpp"

namespace zephlin::commands::connection {
namespace {
using util::OJson;

// Shared by the proxy and DNS commands: the text of the result becomes a plain JSON string, not an
// object.
Answer text_answer(util::Result<std::string> r) {
  if (!r.ok()) return util::err(r.error());
  return OJson(*r);
}

Answer connect(AppHandle& app, AppState& st, zephlin::connection::ConnectInput input) {
  auto r = zephlin::connection_control::connect(&app, st, input);
  if (!r.ok()) return util::err(r.error());
  // The keys of the answer come from the record table of the result type, so a new field belongs
  // there and not here.
  return util::rec::write(*r);
}

Answer disconnect(AppHandle& app, AppState& st) {
  // A disconnect the daemon could not confirm says so instead of answering disconnected.
  if (auto done = zephlin::connection_control::disconnect(&app, st); !done.ok()) return util::err(done.error());
  OJson o = OJson::object();
  o["connected"] = false;
  return o;
}

// An unchanged configuration answers ok without a reload; a failed restart answers its error.
Answer reload_config(AppHandle& app, AppState& st) {
  // Refuses early, before any configuration work. The not_connected outcome below still has to be
  // handled, because the connection can end between this check and the re-apply.
  if (st.connection_state() != ConnectionState::connected) return util::err("当前未连接，无法热重载");
  OJson o = OJson::object();
  std::string refusal;
  // There is no default on purpose of the enum's own cases: each listed outcome returns, so a new
  // one needs its own case or it ends in the error after the switch.
  switch (zephlin::connection_control::reapply(&app, st, &refusal)) {
    case zephlin::connection_control::ReapplyOutcome::not_connected: return util::err("当前未连接，无法热重载");
    // Here the kernel still runs on its old configuration; in the failed case below it could not
    // be restarted, and the reason is taken from the state's last error, with a fixed text when
    // there is none.
    case zephlin::connection_control::ReapplyOutcome::kept_running:
      return util::err("新配置未通过检查，内核仍以原配置运行: " + refusal);
    case zephlin::connection_control::ReapplyOutcome::failed:
      return util::err(st.last_error().value_or("重启 sing-box 失败"));
    case zephlin::connection_control::ReapplyOutcome::no_configuration:
      return util::err("配置生成失败，无法热重载: " + zephlin::connection_control::build_effective_config(st).error());
    // Both this outcome and switched_live are successes without a restart. The caller tells them
    // apart by reason, and from a real reload by reloaded being false.
    case zephlin::connection_control::ReapplyOutcome::unchanged:
      o["ok"] = true;
      o["reason"] = "config_unchanged";
      o["reloaded"] = false;
      return o;
    case zephlin::connection_control::ReapplyOutcome::switched_live:
      o["ok"] = true;
      o["reason"] = "selection_switched";
      o["reloaded"] = false;
      return o;
    case zephlin::connection_control::ReapplyOutcome::reloaded:
      o["ok"] = true;
      o["reloaded"] = true;
      return o;
  }
  // Reached only with a value outside the listed outcomes; it keeps the function from ending
  // without an answer.
  return util::err("当前未连接，无法热重载");
}

// The views are built as util::Json and converted, because the command table takes ordered
// answers.
Answer details(AppState& st) { return util::to_ordered(zephlin::connection_control::get_connection_details(st)); }
Answer verify(AppState& st) { return util::to_ordered(zephlin::connection_control::verify_connection(st)); }

Answer apply_proxy(AppState& st, std::string host, std::uint16_t port) {
  return text_answer(st.connection->system->apply_system_proxy(host, port));
}
Answer clear_proxy(AppState& st) { return text_answer(st.connection->system->clear_system_proxy()); }
Answer configure_dns(AppState& st, std::string server, std::string service) {
  return text_answer(st.connection->system->configure_dns(server, service));
}
Answer clear_dns(AppState& st, std::string service) { return text_answer(st.connection->system->clear_dns(service)); }

// The answer names the network service whose DNS was restored, as reported by connection_control;
// a failure returns before any "restored" is written.
Answer restore_dns(AppState& st) {
  auto service = zephlin::connection_control::restore_dns(st);
  if (!service.ok()) return util::err(service.error());
  OJson o = OJson::object();
  o["ok"] = true;
  o["restored"] = true;
  o["service"] = *service;
  return o;
}

// A fixed answer that reads no state and therefore takes no arguments. Its values equal the
// defaults of TunCheck, so keep the two in step.
Answer check_tun() {
  OJson o = OJson::object();
  o["active"] = false;
  o["managed_by"] = "sing-box";
  o["note"] = "TUN 状态需要运行中的 sing-box 配置或平台网络扩展反馈。";
  o["supported"] = true;
  return o;
}

// The answer is put together in the sorted Json type and only then converted, which fixes the key
// order whatever the order below: enabled, events, ok, todayBlocked. Each event is sorted for the
// same reason, since its record would otherwise keep the order of its table.
Answer blocked_events(AppState& st) {
  util::Json events = util::Json::array();
  for (const auto& e : st.kernel->blocked_events()) events.push_back(util::to_sorted(util::rec::write(e)));
  util::Json o = {{"ok", true},
                  {"enabled", st.kernel->block_inspect()},
                  {"events", events},
                  {"todayBlocked", st.kernel->blocked_count_today()}};
  return util::to_ordered(o);
}

// The flag is set before the configuration change is applied, so that the change is made with the
// new value. A false reloaded is not an error: the setting has been taken over and ok stays true.
// The enabled in the answer is the requested value, not one read back.
Answer set_block_inspect(AppHandle& app, AppState& st, bool enabled) {
  st.kernel->set_block_inspect(enabled);
  bool reloaded = zephlin::connection_control::apply_config_change(&app, st);
  util::Json o = {{"ok", true}, {"enabled", enabled}, {"reloaded", reloaded}};
  return util::to_ordered(o);
}

}  // namespace

// The argument descriptions must follow the parameter order of the handler, as with host before
// port; the quoted names are the keys the caller uses. Connecting and disconnecting are registered
// as blocking and reload_config as a task, while the rest run inline and should stay short.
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
