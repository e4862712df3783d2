/*
 * Gathers the application's state into a snapshot, lets the checklist judge it with live probes,
 * and gives the outcome as a structured answer or as report text. run_checks and self_heal_summary
 * are the two sources; the commands and the report only combine and format them. Nothing is
 * cached, so each call reads the state and probes the machine again.
 */
#include "commands/diagnostics/diagnostics_commands.hpp"
#include "commands/diagnostics/diagnostics_answers.hpp"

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

// Applies to each address, not to the whole name: a host with three dead addresses can take about
// six seconds.
constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr std::size_t kReportRecords = 10;

// The probes keep a reference to the state, so they must not outlive it. They do their work when
// the checklist calls them, not when they are made here.
checklist::Probes probes_of(AppState& st) {
  checklist::Probes p;
  p.tcp_reachable = [&st](const std::string& host, std::uint16_t port) {
    // A name that does not resolve is not reachable.
    auto addrs = st.net->resolve(host, port);
    if (!addrs.ok()) return false;
    // One answering address is enough; the remaining ones are not tried.
    for (const auto& a : *addrs)
      if (st.net->tcp_reachable(a, port, kConnectTimeout)) return true;
    return false;
  };
  p.listening_pid = [&st](std::uint16_t port) { return st.sockets->listening_pid(port); };
  p.is_elevated = [&st] { return st.kernel->is_elevated(); };
  // No value means that the proxy could not be read, which is different from a reading that says
  // it is off. The switch may be absent, hence the checks before its use.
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

util::Result<DiagnosticsRun> run_diagnostics(AppState& st) {
  auto checks = run_checks(st);
  // The values are matched to the members of DiagnosticsRun by position, so a reordered struct
  // needs a change here too. Only the items are moved out of checks.
  return DiagnosticsRun{true, std::move(checks.items), checks.running, self_heal_summary(st)};
}

util::Result<SelfHealRecords> get_self_heal_records(AppState& st) {
  SelfHealSummary s = self_heal_summary(st);
  return SelfHealRecords{true, std::move(s.records), s.todayCount};
}

util::Result<std::string> get_diagnostics_report(AppState& st) { return diagnostics_report(st); }
}  // namespace

checklist::Checks run_checks(AppState& st) {
  checklist::Snapshot s;
  s.settings = checklist::settings_view(st.settings_store->typed());
  // Read once, so that the running flag and the pid come from the same reading.
  const auto status = st.kernel->process_status();
  s.kernel_running = status.running;
  s.kernel_pid = status.pid;
  const ConnectionState state = st.connection_state();
  s.state = static_cast<int>(state);
  s.state_word = connection_state_word(state);
  // The node is left unset when not connected, when none is selected, or when the selected id is
  // not found in the store.
  if (state == ConnectionState::connected) {
    const std::optional<std::string> id = st.selected_node();
    if (id)
      if (auto node = st.node_store->get_node(*id)) s.selected_node = std::make_pair(node->name, node->type);
  }
  s.config = st.kernel->current_config();
  return checklist::run_checks(s, probes_of(st));
}

// The day key is taken once, so all records are measured against the same day even if midnight
// passes meanwhile. A record counts when its timestamp starts with that key, which requires both
// to write the date in the same format. The returned list still holds the records of all days.
SelfHealSummary self_heal_summary(AppState& st) {
  const std::string today = time_util::day_key(st.clock().now());
  SelfHealSummary out;
  out.records = st.self_heal_records();
  for (const auto& r : out.records)
    if (r.at.size() >= today.size() && r.at.compare(0, today.size(), today) == 0) ++out.todayCount;
  return out;
}

// Lays out a title, the time, one line for each check, the day's count and the latest part of the
// list as given by the state, with empty entries as blank lines.
std::string diagnostics_report(AppState& st) {
  std::vector<std::string> lines{"Zephlin 网络诊断报告", "生成时间: " + st.now_stamp(), ""};
  const auto checks = run_checks(st);
  const SelfHealSummary heal = self_heal_summary(st);
  for (const auto& i : checks.items) lines.push_back((i.ok ? "✓ " : "✗ ") + i.name + ": " + i.detail);
  lines.emplace_back();
  lines.push_back("今日自愈次数: " + std::to_string(heal.todayCount));
  // The limit applies to the listing only, and the listing is not filtered by day: with 25
  // records, 14 of them from today, the count says 14 and the first 10 records follow.
  for (std::size_t i = 0; i < heal.records.size() && i < kReportRecords; ++i) {
    const auto& r = heal.records[i];
    lines.push_back("- [" + r.at + "] " + r.reason + " | " + r.path);
  }
  std::string out;
  // Line breaks go between lines, so the text does not end in one.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The two commands that run the checklist are registered as blocking, since its probes can wait
// for the network. The self-heal list only reads state and runs inline.
void register_diagnostics_commands(CommandTable& t) {
  t.add("run_diagnostics", Mode::blocking, run_diagnostics, arg::state());
  t.add("get_self_heal_records", Mode::inline_call, get_self_heal_records, arg::state());
  t.add("get_diagnostics_report", Mode::blocking, get_diagnostics_report, arg::state());
  register_tool_commands(t);
}

}  // namespace zephlin::commands::diagnostics
