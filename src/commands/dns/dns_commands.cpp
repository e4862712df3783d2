/*
 * Answers two DNS questions: what the log holds, and whether DNS is likely to leak. The leak test
 * sends no query; it judges from the settings, the connection state, the kernel process and the
 * recorded outcome of the system's DNS change. The answer types and their key tables are defined
 * here as well, ahead of the handlers that return them.
 */
#include "commands/dns/dns_commands.hpp"

#include "commands/table/command_table.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::traffic {
// Stands in the namespace of DnsLogEntry so that a call with a pointer to it finds this overload
// by argument-dependent lookup.
const util::rec::Table<DnsLogEntry>& record_table(const DnsLogEntry*) {
  using R = DnsLogEntry;
  namespace r = util::rec;
  static const r::Table<R> t{"DnsLogEntry", {r::required("at", &R::at), r::required("type", &R::type),
                                             r::required("domain", &R::domain), r::required("action", &R::action)}};
  return t;
}
}  // namespace zephlin::traffic

namespace zephlin::commands::dns {

struct DnsLog {
  bool ok = true;
  std::vector<traffic::DnsLogEntry> logs;
};
// One line of the leak test; detail holds the passing or the failing text, depending on ok.
struct DnsCheck {
  std::string name;
  bool ok = false;
  std::string detail;
};
// ok says that the test ran, passed that all its items are ok. A detected leak risk is therefore
// ok true with passed false.
struct DnsLeakTest {
  bool ok = true;
  bool passed = false;
  std::vector<DnsCheck> items;
};

const util::rec::Table<DnsLog>& record_table(const DnsLog*) {
  using R = DnsLog;
  namespace r = util::rec;
  static const r::Table<R> t{"DnsLog", {r::required("ok", &R::ok), r::required("logs", &R::logs)}};
  return t;
}
const util::rec::Table<DnsCheck>& record_table(const DnsCheck*) {
  using R = DnsCheck;
  namespace r = util::rec;
  static const r::Table<R> t{"DnsCheck", {r::required("name", &R::name), r::required("ok", &R::ok),
                                          r::required("detail", &R::detail)}};
  return t;
}
const util::rec::Table<DnsLeakTest>& record_table(const DnsLeakTest*) {
  using R = DnsLeakTest;
  namespace r = util::rec;
  static const r::Table<R> t{"DnsLeakTest", {r::required("ok", &R::ok), r::required("passed", &R::passed),
                                             r::required("items", &R::items)}};
  return t;
}

}  // namespace zephlin::commands::dns

ZEPHLIN_RECORD(zephlin::traffic::DnsLogEntry);
ZEPHLIN_RECORD(zephlin::commands::dns::DnsCheck);
ZEPHLIN_RECORD(zephlin::commands::dns::DnsLog);
ZEPHLIN_RECORD(zephlin::commands::dns::DnsLeakTest);

namespace zephlin::commands::dns {
namespace {

util::Result<DnsLog> get_dns_log(AppState& st) {
  DnsLog out;
  // The entries are moved out of a copy, so the log itself keeps them.
  for (auto& e : st.dns_log.copy()) out.logs.push_back(std::move(e));
  return out;
}

// Both texts are built by the caller, and only the one that fits the outcome is kept.
DnsCheck check(const char* name, bool ok, const std::string& pass, const std::string& fail) {
  return DnsCheck{name, ok, ok ? pass : fail};
}

util::Result<DnsLeakTest> dns_leak_test(AppState& st) {
  const settings_store::Settings settings = st.settings_store->typed();
  const bool hijack = settings.dnsHijack;
  const bool tun = settings.tun;
  const bool running = st.kernel->process_status().running;
  const bool connected = st.connection_state() == ConnectionState::connected;
  // The setting alone proves nothing: the hijack ran when the connection took over DNS, through TUN or
  // through the interface's DNS it switched.
  const auto dns_change = st.connection->system_outcome.copy().dns;
  // With the setting on, a connection up and TUN off, the result depends on the recorded DNS
  // change: applied gives true, while a failed or absent change gives false. TUN needs no such
  // record.
  const bool hijack_ran = hijack && connected && (tun || (dns_change && dns_change->applied));
  std::string hijack_fail = "未启用 DNS 劫持，DNS 可能泄漏";
  // Replaces the default text when the setting is on but had no effect, so the user is not told to
  // enable what is already enabled. The recorded error is added when there is one; without a
  // connection there may be none.
  if (hijack && !hijack_ran)
    hijack_fail = "已开启 DNS 劫持但未生效" + (dns_change && dns_change->error ? "：" + *dns_change->error : std::string()) +
                  "，DNS 可能泄漏";
  DnsLeakTest out;
  auto& items = out.items;
  items.push_back(check("DNS 劫持", hijack_ran, "已启用 DNS 劫持，DNS 请求由 sing-box 处理", hijack_fail));
  // Needs both: a kernel process alone does not mean that the connection is up.
  items.push_back(check("内核 DNS", connected && running, "sing-box 内核运行中，DNS 经由内核处理", "内核未运行，DNS 走系统默认"));
  items.push_back(check("TUN 模式", tun, "TUN 模式接管全部流量，包括 DNS", "未启用 TUN，系统代理模式下 DNS 可能泄漏"));
  items.push_back(check("Fake-IP", tun && hijack, "Fake-IP DNS 已启用", "Fake-IP 未启用"));
  // One failing item fails the whole test. With hijacking applied through the interface, the
  // kernel running and TUN off, the first two items pass, the TUN and Fake-IP items fail, and
  // passed is false.
  out.passed = true;
  for (const auto& i : items) out.passed = out.passed && i.ok;
  return out;
}

}  // namespace

// Both run inline: they read state already held in memory and wait for no network.
void register_dns_commands(CommandTable& t) {
  t.add("get_dns_log", Mode::inline_call, get_dns_log, arg::state());
  t.add("dns_leak_test", Mode::inline_call, dns_leak_test, arg::state());
}

}  // namespace zephlin::commands::dns
