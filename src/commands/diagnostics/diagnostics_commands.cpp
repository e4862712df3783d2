#include "commands/diagnostics/diagnostics_commands.hpp"

#include <chrono>

#include "commands/diagnostics/tool_commands.hpp"
#include "commands/table/command_table.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "platform/net_probe.hpp"
#include "platform/socket_table.hpp"
#include "util/time_util.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::commands::diagnostics {
namespace {
using util::OJson;

constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr std::size_t kReportRecords = 10;

OJson record_json(const SelfHealRecord& r) {
  OJson o = OJson::object();
  o["at"] = r.at;
  o["reason"] = r.reason;
  o["path"] = r.path;
  o["recoveredMs"] = r.recoveredMs;
  return o;
}

checklist::Probes probes_of(AppState& st) {
  checklist::Probes p;
  p.tcp_reachable = [&st](const std::string& host, std::uint16_t port) {
    // A name that does not resolve is not reachable.
    auto addrs = st.net->resolve(host, port);
    if (!addrs.ok()) return false;
    for (const auto& a : *addrs)
      if (st.net->tcp_reachable(a, port, kConnectTimeout)) return true;
    return false;
  };
  p.listening_pid = [&st](std::uint16_t port) { return st.sockets->listening_pid(port); };
  p.is_elevated = [&st] { return st.kernel->is_elevated(); };
  p.system_proxy = [&st]() -> std::optional<checklist::ProxyReading> {
    if (!st.connection || !st.connection->system) return std::nullopt;
    auto r = st.connection->system->proxy_state();
    if (!r.ok()) return std::nullopt;
    return checklist::ProxyReading{r->enabled, r->server};
  };
  p.local_addresses = [&st] { return st.sockets->local_addresses(); };
  p.firewall_allows = [&st](std::uint16_t port) { return st.sockets->firewall_allows(port); };
  p.public_check_host = st.public_services.check_host;
  return p;
}

Answer run_diagnostics(AppState& st) {
  auto checks = run_checks(st);
  OJson o = OJson::object();
  o["ok"] = true;
  o["items"] = checklist::result_json(checks.items);
  o["running"] = checks.running;
  o["selfHeal"] = self_heal_summary(st);
  return o;
}

Answer get_self_heal_records(AppState& st) {
  OJson s = self_heal_summary(st);
  OJson o = OJson::object();
  o["ok"] = true;
  o["records"] = std::move(s["records"]);
  o["todayCount"] = std::move(s["todayCount"]);
  return o;
}

Answer get_diagnostics_report(AppState& st) { return OJson(diagnostics_report(st)); }
}  // namespace

checklist::Checks run_checks(AppState& st) {
  checklist::Snapshot s;
  s.settings = checklist::settings_view(st.settings_store->typed());
  const auto status = st.kernel->process_status();
  s.kernel_running = status.running;
  s.kernel_pid = status.pid;
  const ConnectionState state = st.connection_state();
  s.state = static_cast<int>(state);
  s.state_word = connection_state_word(state);
  if (state == ConnectionState::connected) {
    const std::optional<std::string> id = st.selected_node();
    if (id)
      if (auto node = st.node_store->get_node(*id)) s.selected_node = std::make_pair(node->name, node->type);
  }
  s.config = st.kernel->current_config();
  return checklist::run_checks(s, probes_of(st));
}

OJson self_heal_summary(AppState& st) {
  const std::string today = time_util::day_key(st.clock().now());
  const auto records = st.self_heal_records();
  OJson list = OJson::array();
  std::uint64_t count = 0;
  for (const auto& r : records) {
    if (r.at.size() >= today.size() && r.at.compare(0, today.size(), today) == 0) ++count;
    list.push_back(record_json(r));
  }
  OJson o = OJson::object();
  o["records"] = std::move(list);
  o["todayCount"] = count;
  return o;
}

std::string diagnostics_report(AppState& st) {
  std::vector<std::string> lines{"Zephlin 网络诊断报告", "生成时间: " + st.now_stamp(), ""};
  const auto checks = run_checks(st);
  const OJson heal = self_heal_summary(st);
  for (const auto& i : checks.items) lines.push_back((i.ok ? "✓ " : "✗ ") + i.name + ": " + i.detail);
  lines.emplace_back();
  lines.push_back("今日自愈次数: " + std::to_string(heal["todayCount"].get<std::uint64_t>()));
  const auto& recs = heal["records"];
  for (std::size_t i = 0; i < recs.size() && i < kReportRecords; ++i) {
    const auto& r = recs[i];
    lines.push_back("- [" + r["at"].get<std::string>() + "] " + r["reason"].get<std::string>() + " | " +
                    r["path"].get<std::string>());
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

void register_diagnostics_commands(CommandTable& t) {
  t.add("run_diagnostics", Mode::blocking, run_diagnostics, arg::state());
  t.add("get_self_heal_records", Mode::inline_call, get_self_heal_records, arg::state());
  t.add("get_diagnostics_report", Mode::blocking, get_diagnostics_report, arg::state());
  register_tool_commands(t);
}

}  // namespace zephlin::commands::diagnostics
