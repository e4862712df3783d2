#include <optional>

#include "commands/table/command_table.hpp"
#include "commands/tools/system_tools.hpp"
#include "core/diagnostics/tools/memory.hpp"
#include "core/diagnostics/tools/system_tools.hpp"
#include "core/kernel/daemon/client.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "platform/net_probe.hpp"
#include "platform/opener.hpp"
#include "platform/process_table.hpp"
#include "platform/socket_table.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::commands::tools {
namespace {

util::Result<zephlin::tools::CapabilitiesInfo> get_capabilities(AppState& st) {
  return zephlin::tools::capabilities(st.kernel->is_elevated(), st.kernel->version_text());
}

util::Status is_port_available(AppState& st, std::uint16_t port) {
  // Port 0 would test whatever port the system picks, not one the user can use.
  if (port == 0) return util::err("port 必须在 1-65535 之间");
  if (auto problem = zephlin::tools::port_problem(port, st.net->try_listen(port))) return util::err(*problem);
  return {};
}

util::Status open_url(AppState& st, std::string url) {
  const std::string trimmed(util::text::trim(url));
  if (trimmed.rfind("http://", 0) != 0 && trimmed.rfind("https://", 0) != 0) return util::err("仅允许打开 http/https 链接");
  if (!st.url_opener) return util::err("没有可用的浏览器");
  auto r = st.url_opener->open_url(trimmed);
  if (!r.ok()) return util::err(r.error());
  return {};
}

util::Result<std::vector<std::string>> get_local_ip_addresses(AppState& st) {
  return zephlin::tools::local_ipv4(st.sockets->interface_addresses());
}

util::Result<zephlin::tools::MemoryUsage> get_process_memory(AppState& st) {
  auto& table = st.kernel->process_table();
  const auto status = st.kernel->process_status();
  std::optional<int> kernel_pid;
  if (status.pid) kernel_pid = static_cast<int>(*status.pid);
  // Only our own tree is read: the memory card asks every few seconds, and the whole process list
  // of a busy machine cost it tens of milliseconds each time.
  const auto m = zephlin::tools::measure_tree(table.tree(table.own_pid()), table.own_pid(), kernel_pid,
                                              [&table](int pid) { return table.private_bytes(pid); });
  // A kernel under the daemon is not ours to measure: the daemon tells its figure.
  std::optional<double> daemon_mb;
  if (st.kernel->daemon_pid())
    if (auto d = daemon::query_status(*st.http, st.data_dir)) daemon_mb = d->memMb;
  return zephlin::tools::memory_usage(m, daemon_mb);
}

}  // namespace

void register_system_tool_commands(CommandTable& t) {
  // A task: the kernel's version is asked of the kernel executable.
  t.add("get_capabilities", Mode::task, get_capabilities, arg::state());
  t.add("is_port_available", Mode::inline_call, is_port_available, arg::state(), arg::named<std::uint16_t>("port"));
  t.add("open_url", Mode::inline_call, open_url, arg::state(), arg::named<std::string>("url"));
  t.add("get_local_ip_addresses", Mode::inline_call, get_local_ip_addresses, arg::state());
  t.add("get_process_memory", Mode::inline_call, get_process_memory, arg::state());
}

}  // namespace zephlin::commands::tools
