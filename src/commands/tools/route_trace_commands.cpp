/*
 * Follows a target host through the app step by step and reports each step as a row: inbound, DNS,
 * rule classification, strategy, exit handshake and traceroute. run_trace drives the steps in that
 * order and collects them in a Trace, while the helpers turn one lookup each into a row's text or
 * a time. A step that fails becomes a row saying so, and the later steps still run where they can.
 */
#include <chrono>

#include "commands/table/command_table.hpp"
#include "commands/tools/system_tools.hpp"
#include "commands/tools/tool_answers.hpp"
#include "control/rule_analysis/rule_analysis.hpp"
#include "core/diagnostics/tcp_latency/tcp_latency.hpp"
#include "core/diagnostics/tools/config_check.hpp"
#include "core/diagnostics/tools/traceroute.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/traffic/clash_api/clash_api.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "platform/net_probe.hpp"
#include "util/text/unicode.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::commands::tools {
namespace {
using util::Json;
using Clock = std::chrono::steady_clock;
namespace zt = zephlin::tools;

// The public AI assistant most users ask about first.
constexpr const char* kDefaultTarget = "chatgpt.com";
constexpr auto kApiTimeout = std::chrono::seconds(3);
// Kept in milliseconds because connect_latency passes the bare count(): 3000 goes out now, while
// the same span written as seconds(3) would send 3.
constexpr auto kExitTimeout = std::chrono::milliseconds(3000);

// Two separate lists in the order they were added. A hop need not have a timing: the traceroute
// rows add none.
struct Trace {
  std::vector<TraceHop> hops;
  std::vector<TraceTiming> breakdown;
  void hop(const std::string& k, const std::string& v, const std::string& d) { hops.push_back(TraceHop{k, v, d}); }
  void timing(const std::string& name, std::uint64_t ms) { breakdown.push_back(TraceTiming{name, ms}); }
};

// Whole milliseconds, cut and not rounded: 1.9 ms gives 1. The steady clock keeps a change of the
// system time out of the figure.
std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The rule simulation's verdict, in the row's words.
void classification_row(Trace& t, bool connected, const util::Json& match) {
  // match is looked at only when connected. The contains test must precede match["index"], since
  // reading a missing key of a const Json is undefined; the index counts from 0 and is shown from
  // 1, so 4 reads "#5".
  if (!connected) {
    t.hop("流分类", "final → direct", "未连接，走 direct");
  } else if (match.is_object() && match.contains("index") && match["index"].is_number_unsigned()) {
    const std::string action = match.value("action", std::string("proxy"));
    t.hop("流分类", "规则 #" + std::to_string(match["index"].get<std::uint64_t>() + 1) + " → " + action,
          match.value("reason", std::string("规则命中")));
  } else {
    // value() throws on anything but an object, so a null match gives an empty description
    // instead.
    t.hop("流分类", "final → 默认出口", match.is_object() ? match.value("reason", std::string()) : std::string());
  }
  t.timing("流分类", 0);
}

// Prefers what the running kernel reports as the current choice of its "strategy" group, and falls
// back to the node selected in the app. Each failed lookup has its own wording, so the row tells
// which one stopped it.
std::string strategy_value(AppState& st, bool live) {
  if (!live) return "策略 → 未连接";
  auto api = app_state::clash_endpoint(st);
  if (!api.ok()) return "策略 → 未知";
  auto proxies = clash_api::get_proxies(*api, kApiTimeout);
  if (!proxies.ok()) return "策略 → Clash API 不可用";
  // Points into proxies once found, so proxies has to stay alive until the text is built.
  const Json* now = nullptr;
  if (proxies->is_object() && proxies->contains("proxies") && (*proxies)["proxies"].is_object()) {
    const Json& table = (*proxies)["proxies"];
    if (table.contains("strategy") && table["strategy"].is_object() && table["strategy"].contains("now"))
      now = &table["strategy"]["now"];
  }
  if (now && now->is_string()) return "策略组 → " + now->get<std::string>();
  const auto id = st.selected_node();
  if (!id) return "节点 → 未选择";
  auto node = st.node_store->get_node(*id);
  return node ? "节点 → " + node->name : "节点 → 未知";
}

// Connect time to the node's server, or nothing; elapsed is the time the attempt took.
std::optional<std::uint64_t> connect_latency(AppState& st, const std::string& host, std::uint16_t port,
                                             std::uint64_t& elapsed) {
  // elapsed is written on failure as well, which lets the caller show how long an unreachable
  // server was waited for.
  const auto start = Clock::now();
  auto [ok, ms] = tcp_latency::tcp_connect_latency(*st.net, host, port, kExitTimeout.count());
  elapsed = ms_since(start);
  if (!ok) return std::nullopt;
  return ms;
}

util::Result<RouteTrace> run_trace(AppState& st, std::optional<std::string> target_arg) {
  // A missing target and one of blanks only both end as the default: "  " trims to nothing and the
  // next line replaces it.
  std::string target(util::text::trim(target_arg.value_or(kDefaultTarget)));
  if (target.empty()) target = kDefaultTarget;
  const settings_store::Settings settings = st.settings_store->typed();
  const bool running = st.kernel->process_status().running;
  const bool connected = st.connection_state() == ConnectionState::connected;
  const std::uint16_t mixed = settings.mixedPort;
  const bool tun = settings.tun;
  Trace t;

  t.hop("入站", tun ? "TUN · zephlin0" : "系统代理 · 127.0.0.1:" + std::to_string(mixed), connected ? "已接管" : "未连接");
  t.timing("入站", 0);

  // Set only when DNS gave at least one address, of which the first is used; while it is empty the
  // traceroute at the end is skipped.
  std::optional<std::string> resolved;
  const auto dns_start = Clock::now();
  auto addresses = st.net->resolve(target, 443);
  const std::uint64_t dns_ms = ms_since(dns_start);
  if (!addresses.ok()) {
    t.hop("DNS", target + " → 解析失败: " + addresses.error(), "失败");
  } else if (addresses->empty()) {
    t.hop("DNS", target + " → 解析失败", std::to_string(dns_ms) + " ms");
  } else {
    resolved = addresses->front();
    t.hop("DNS", target + " → " + *resolved, std::to_string(dns_ms) + " ms");
  }
  t.timing("DNS", dns_ms);

  // The classification is the rule simulation's, not a claim that some rule was met.
  classification_row(t, connected, connected ? rule_analysis::simulate_match(st, target) : Json());

  t.hop("流策略", strategy_value(st, connected && running), connected ? "已选择出口" : "未连接");
  t.timing("流策略", 0);

  const std::string exit_d = connected ? "TCP 握手测试" : "未连接";
  // Both are needed: without a connection or a running kernel no handshake is tried and its time
  // is given as 0.
  if (!(connected && running)) {
    t.timing("出口握手", 0);
    t.hop("出口", "未连接", exit_d);
  } else {
    const auto id = st.selected_node();
    auto node = id ? st.node_store->get_node(*id) : std::nullopt;
    if (!node) {
      // No handshake takes place here, so this path adds no timing and the breakdown has one entry
      // fewer.
      t.hop("出口", "未选择出口", exit_d);
    } else {
      std::uint64_t elapsed = 0;
      auto latency = connect_latency(st, node->server, node->port, elapsed);
      // A failed handshake still shows its cost: the measured latency when there is one, otherwise
      // the time the attempt took.
      t.timing("出口握手", latency.value_or(elapsed));
      t.hop("出口",
            node->name + " · " + node->server + ":" + std::to_string(node->port) + " · " +
                (latency ? std::to_string(*latency) + " ms" : std::string("不可达")),
            exit_d);
    }
  }

  // Depends on the resolved address alone, so it also runs while disconnected, and its rows follow
  // the exit row.
  if (resolved)
    for (const auto& h : zt::traceroute(st.kernel->runner(), *resolved)) t.hop(h.k, h.v, h.d);

  // ok is true even when steps failed, because the rows carry those failures.
  return RouteTrace{true, target, std::move(t.hops), std::move(t.breakdown), connected};
}

}  // namespace

void register_route_trace_commands(CommandTable& t) {
  // Blocking, since the steps wait in turn for DNS, the Clash API, the handshake and the
  // traceroute.
  t.add("run_trace", Mode::blocking, run_trace, arg::state(), arg::named<std::optional<std::string>>("target"));
}

}  // namespace zephlin::commands::tools
