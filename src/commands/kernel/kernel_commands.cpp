#include "commands/kernel/kernel_commands.hpp"
#include "commands/kernel/kernel_answers.hpp"

#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/diagnostics/public_ip/public_ip.hpp"
#include "control/connection_control/connection_control.hpp"
#include "core/state/endpoints/endpoints.hpp"
#include "platform/paths.hpp"
#include "platform/process_runner.hpp"
#include "util/rec.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::commands::kernel {
namespace {

using KernelStatus = util::Result<kernel_manager::ProcessStatus>;

KernelStatus start(AppHandle&, AppState& st, util::Json config) { return st.kernel->start_kernel(util::JsonValue(std::move(config))); }
KernelStatus stop(AppHandle&, AppState& st) { return st.kernel->stop_kernel(); }
KernelStatus restart(AppHandle&, AppState& st, std::optional<util::Json> config) {
  return st.kernel->restart_kernel(std::move(config));
}
KernelStatus process_status(AppState& st) { return st.kernel->process_status(); }

util::Result<KernelLogs> get_logs(AppState& st) { return KernelLogs{st.kernel->log_snapshot()}; }

util::Status clear_logs(AppState& st) {
  st.kernel->clear_logs();
  return {};
}

// Only the kernel beside the program (or ZEPHLIN_KERNEL), never one found in the current folder.
util::Result<CoreInfo> core_info(AppState& st) {
  CoreInfo out;
  out.core.version = st.kernel->version_text();
  for (const auto& s : st.snapshot_store->list()) out.snapshots.push_back(CoreSnapshot{s.v, s.at, s.by});
  out.binary = out.core.version ? st.kernel->kernel_path().string() : "未找到";
  return out;
}

// The daemon's service. The re-apply afterwards lets a TUN configuration reach the daemon at once.
util::Result<DaemonInstalled> install_core_daemon(AppHandle& app, AppState& st) {
  auto exe = platform::own_executable();
  if (!exe.ok()) return util::err(exe.error());
  if (auto r = st.kernel->daemon().install_from_app(*exe, st.data_dir); !r.ok()) return util::err(r.error());
  return DaemonInstalled{true, zephlin::connection_control::apply_config_change(&app, st)};
}

// Asked for by a window: TUN, what elevation is for, is the daemon's, so the daemon is installed (one
// administrator prompt) or started; the program with its web view never runs as root. The answer
// says which.
util::Result<TunDaemon> restart_as_admin(AppHandle& app, AppState& st) {
  if (!app.desktop()) return util::err("没有桌面窗口");
  TunDaemon o;
  if (st.kernel->is_elevated()) {
    o.daemon = "none";
    o.message = "程序已具有管理员权限，无需内核服务";
    return o;
  }
  auto& d = st.kernel->daemon();
  const bool installed = d.task_exists();
  if (installed) {
    if (auto r = d.ensure_running(st.data_dir); !r.ok()) return util::err(r.error());
  } else {
    auto exe = platform::own_executable();
    if (!exe.ok()) return util::err(exe.error());
    if (auto r = d.install_from_app(*exe, st.data_dir); !r.ok()) return util::err(r.error());
  }
  o.daemon = installed ? "started" : "installed";
  o.message = std::string(installed ? "内核服务已启动" : "内核服务已安装并启动") +
              "：TUN 模式由内核服务以网络权限运行，程序不再以管理员身份重启";
  o.reloaded = zephlin::connection_control::apply_config_change(&app, st);
  return o;
}

util::Result<DaemonInstalled> uninstall_core_daemon(AppState& st) {
  auto exe = platform::own_executable();
  if (!exe.ok()) return util::err(exe.error());
  if (auto r = st.kernel->daemon().uninstall_from_app(*exe, st.data_dir); !r.ok()) return util::err(r.error());
  return DaemonInstalled{};
}

// The public services of the table of defaults, through the program's client, never a proxy.
util::Result<public_ip::PublicIpInfo> get_public_ip_info(AppState& st) {
  public_ip::Services s{st.public_services.public_ip, st.public_services.ip_geo, st.download_policy()};
  return public_ip::get_public_ip_info(*st.http, s);
}

util::Result<DaemonStatus> core_daemon_status(AppState& st) {
  auto& d = st.kernel->daemon();
  DaemonStatus out;
  out.installed = d.task_exists();
  out.running = d.is_alive(st.data_dir);
  out.disabled = d.is_disabled();
  out.pid = st.kernel->process_status().pid;
  return out;
}

}  // namespace

void register_kernel_commands(CommandTable& t) {
  t.add("start_sing_box", Mode::task, start, arg::app(), arg::state(), arg::named<util::Json>("config"));
  t.add("stop_sing_box", Mode::task, stop, arg::app(), arg::state());
  t.add("restart_sing_box", Mode::task, restart, arg::app(), arg::state(), arg::named<std::optional<util::Json>>("config"));
  t.add("get_process_status", Mode::inline_call, process_status, arg::state());
  t.add("get_logs", Mode::inline_call, get_logs, arg::state());
  t.add("clear_logs", Mode::inline_call, clear_logs, arg::state());
  // A task: the version run must not hold the dispatch.
  t.add("get_core_info", Mode::task, core_info, arg::state());
  t.add("install_core_daemon", Mode::blocking, install_core_daemon, arg::app(), arg::state());
  t.add("uninstall_core_daemon", Mode::blocking, uninstall_core_daemon, arg::state());
  // It waits for the user's answer to the administrator prompt, so never on the window's thread.
  t.add_blocking("restart_as_admin", "内部错误: ", restart_as_admin, arg::app(), arg::state());
  t.add("core_daemon_status", Mode::inline_call, core_daemon_status, arg::state());
  t.add("get_public_ip_info", Mode::task, get_public_ip_info, arg::state());
}

}  // namespace zephlin::commands::kernel
