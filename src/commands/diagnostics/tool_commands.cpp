/*
 * Thin handlers that check the caller's input, hand it to the measuring modules and wrap what they
 * return. Node tests answer with JSON text that is already written, the others with JSON values.
 * Input that cannot be measured is refused before any network work begins.
 */
#include "commands/diagnostics/tool_commands.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "commands/table/command_table.hpp"
#include "control/health_report/health_report.hpp"
#include "core/diagnostics/leak_report/leak_report.hpp"
#include "control/leak_context/leak_context.hpp"
#include "control/net_test/net_test.hpp"
#include "core/diagnostics/node_resolve/node_resolve.hpp"
#include "control/node_test/node_test.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/traffic/insights/leak_test.hpp"

namespace zephlin::commands::diagnostics {
namespace {
using util::OJson;

util::Result<AnswerText> test_nodes(AppHandle& app, AppState& st, const std::vector<std::string>& ids) {
  return AnswerText{node_test::rows_json(node_test::test_nodes(st, &app, ids))};
}

// Tests a record passed by the caller instead of a stored id, so its address has to be checked
// here. The single result is wrapped in a list, which gives the answer the same row format as
// test_nodes.
util::Result<AnswerText> test_node_record(AppState& st, const ProxyNode& node) {
  if (node.server.empty()) return util::err("服务器不能为空");
  if (node.port == 0) return util::err("端口无效");
  return AnswerText{node_test::rows_json({node_test::test_node_record(st, node)})};
}

// A missing "all" counts as false.
Answer run_net_test(AppState& st, const std::optional<bool>& all) { return net_test::run_net_test(st, all.value_or(false)); }

Answer get_net_test_cache(AppState& st) { return net_test::get_net_test_cache(st); }

Answer resolve_node_ip(AppState& st, const std::string& server, std::uint16_t port) {
  // Finds nothing for an empty server as well as for one made of spaces and tabs, so both are
  // refused here.
  if (server.find_first_not_of(" \t") == std::string::npos) return util::err("server 不能为空");
  auto ip = node_resolve::resolve_node_ip(*st.net, st.public_services.resolvers, st.ids(), server, port);
  // At most 253 characters of the input are repeated, so a very long one does not swell the
  // message; shorter names appear whole.
  if (!ip) return util::err("无法解析节点地址: " + server.substr(0, 253));
  return OJson(*ip);
}

Answer get_health(AppState& st) { return zephlin::health_report::get_health(st); }

// The body of the leak test is measured first, then completed by the exit check, then turned into
// text. An exception becomes text too, so the caller receives a string to show and no command
// error in that case.
Answer get_leak_test_report(AppState& st) {
  try {
    auto result = insights::leak_exit_check(leak_context::run_leak_test_body(st), leak_context::leak_services(st));
    return OJson(leak_report::report_text(result));
  } catch (const std::exception& e) {
    return OJson(std::string("泄漏检测报告生成失败: ") + e.what());
  }
}

}  // namespace

// Quoted names are the caller's keys and may differ from the parameter, as "nodeIds" does from
// ids. Reading the net-test cache is the only inline command here; the measuring ones run as
// blocking or as tasks.
void register_tool_commands(CommandTable& t) {
  t.add("test_nodes", Mode::blocking, test_nodes, arg::app(), arg::state(),
        arg::named<std::vector<std::string>>("nodeIds"));
  t.add("test_node_record", Mode::blocking, test_node_record, arg::state(), arg::named<ProxyNode>("node"));
  t.add("run_net_test", Mode::blocking, run_net_test, arg::state(), arg::named<std::optional<bool>>("all"));
  t.add("get_net_test_cache", Mode::inline_call, get_net_test_cache, arg::state());
  t.add("resolve_node_ip", Mode::blocking, resolve_node_ip, arg::state(), arg::named<std::string>("server"),
        arg::named<std::uint16_t>("port"));
  t.add("get_health", Mode::task, get_health, arg::state());
  t.add("get_leak_test_report", Mode::task, get_leak_test_report, arg::state());
}

}  // namespace zephlin::commands::diagnostics
