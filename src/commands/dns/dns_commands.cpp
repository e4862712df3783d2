#include "commands/dns/dns_commands.hpp"

#include "commands/table/command_table.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::commands::dns {
namespace {
using util::OJson;

Answer get_dns_log(AppState& st) {
  OJson logs = OJson::array();
  for (const auto& e : st.dns_log.copy())
    logs.push_back(OJson{{"at", e.at}, {"type", e.type}, {"domain", e.domain}, {"action", e.action}});
  OJson o = OJson::object();
  o["ok"] = true;
  o["logs"] = std::move(logs);
  return o;
}

OJson check(const char* name, bool ok, const std::string& pass, const std::string& fail) {
  return OJson{{"name", name}, {"ok", ok}, {"detail", ok ? pass : fail}};
}

Answer dns_leak_test(AppState& st) {
  const settings_store::Settings settings = st.settings_store->typed();
  const bool hijack = settings.dnsHijack;
  const bool tun = settings.tun;
  const bool running = st.kernel->process_status().running;
  const bool connected = st.connection_state() == ConnectionState::connected;
  // The setting alone proves nothing: the hijack ran when the connection took over DNS, through TUN or
  // through the interface's DNS it switched.
  const auto dns_change = st.connection->system_outcome.copy().dns;
  const bool hijack_ran = hijack && connected && (tun || (dns_change && dns_change->applied));
  std::string hijack_fail = "未启用 DNS 劫持，DNS 可能泄漏";
  if (hijack && !hijack_ran)
    hijack_fail = "已开启 DNS 劫持但未生效" + (dns_change && dns_change->error ? "：" + *dns_change->error : std::string()) +
                  "，DNS 可能泄漏";
  OJson items = OJson::array();
  items.push_back(check("DNS 劫持", hijack_ran, "已启用 DNS 劫持，DNS 请求由 sing-box 处理", hijack_fail));
  items.push_back(check("内核 DNS", connected && running, "sing-box 内核运行中，DNS 经由内核处理", "内核未运行，DNS 走系统默认"));
  items.push_back(check("TUN 模式", tun, "TUN 模式接管全部流量，包括 DNS", "未启用 TUN，系统代理模式下 DNS 可能泄漏"));
  items.push_back(check("Fake-IP", tun && hijack, "Fake-IP DNS 已启用", "Fake-IP 未启用"));
  bool passed = true;
  for (const auto& i : items) passed = passed && i["ok"].get<bool>();
  OJson o = OJson::object();
  o["ok"] = true;
  o["passed"] = passed;
  o["items"] = std::move(items);
  return o;
}

}  // namespace

void register_dns_commands(CommandTable& t) {
  t.add("get_dns_log", Mode::inline_call, get_dns_log, arg::state());
  t.add("dns_leak_test", Mode::inline_call, dns_leak_test, arg::state());
}

}  // namespace zephlin::commands::dns
