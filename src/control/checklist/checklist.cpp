/*
 * Turns a snapshot of the program and a set of machine probes into diagnostic lines, each with a
 * pass flag, a detail text and a severity. run_checks builds them in a fixed order, some in place
 * and others through the check functions, and keeps nothing between runs. Settings reach it
 * already reduced by settings_view. The probes a run calls must be set, since an empty
 * std::function throws when called. private_ipv4 and check_config need neither probes nor a
 * snapshot.
 */
#include "control/checklist/checklist.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "util/record_define.hpp"
#include "util/text/ascii.hpp"


namespace zephlin::checklist {
namespace {
using util::Json;

DiagnosticItem line(std::string name, bool ok, std::string detail, const char* severity) {
  return DiagnosticItem{std::move(name), ok, std::move(detail), severity};
}

// Compares plain characters, so the answer does not depend on the locale and bytes above 127 are
// simply not spaces.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result points into the caller's text and is good only as long as that text lives.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Unsigned is tested first, so a value too large for int64_t is never converted. 7890 passes; -1,
// 7890.0 and the string "7890" do not.
bool is_nonneg_int(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

bool dotted_quad(std::string_view s, unsigned (&out)[4]) {
  std::size_t part = 0, i = 0;
  while (part < 4) {
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i || j - i > 3) return false;
    // A part that cannot be parsed becomes 256, so the range test below refuses it too.
    const unsigned v = util::text::parse_digits<unsigned>(s.substr(i, j - i)).value_or(256);
    if (v > 255) return false;
    out[part++] = v;
    if (part < 4) {
      if (j >= s.size() || s[j] != '.') return false;
      i = j + 1;
    } else if (j != s.size()) {
      return false;
    }
  }
  return true;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

DiagnosticItem check_kernel(const Snapshot& s) {
  const char* name = "sing-box 内核进程检测";
  if (s.kernel_running)
    return line(name, true, "sing-box 运行中 (PID " + std::to_string(s.kernel_pid.value_or(0)) + ")", "info");
  // Connected without a process handle still passes; only the remaining case is an error.
  if (s.state == 2) return line(name, true, "已连接但未持有进程句柄", "info");
  return line(name, false, "内核进程未启动，所有代理功能不可用（阻断性错误）", "error");
}

DiagnosticItem check_exit(const Snapshot& s) {
  const char* name = "出口节点连通性测试";
  // State 2 is connected and 4 is failed. Any other state gives a warning, as no connection has
  // been tried to its end.
  if (s.state == 2) {
    if (s.selected_node)
      return line(name, true, "当前出口: " + s.selected_node->first + " (" + s.selected_node->second + ")", "info");
    return line(name, true, "已连接（策略组模式）", "info");
  }
  if (s.state == 4) return line(name, false, "出口连接失败", "error");
  return line(name, false, "当前选中出口未建立连接，无法走代理流量", "warning");
}

DiagnosticItem check_dns(const Snapshot& s, bool elevated) {
  const char* name = "DNS 解析检测";
  const auto& c = s.settings;
  if (!c.tun && !c.dns_hijack) return line(name, true, "使用系统 DNS", "info");
  // TUN does not need the elevation answer here; DNS hijacking without TUN does. With either
  // condition met, the line depends on whether the kernel runs.
  if (c.tun || elevated) {
    if (s.kernel_running) return line(name, true, "代理 DNS 已启用", "info");
    return line(name, false, "代理 DNS 异常会造成域名污染、网页打不开", "error");
  }
  return line(name, false, "DNS 劫持需要管理员权限", "error");
}

// Each ";"-separated entry, with or without a "scheme=" prefix, compared whole: 127.0.0.1:7890 is
// not a proxy on port 789.
bool proxy_matches(std::string_view server, const std::string& expected) {
  while (true) {
    const auto semi = server.find(';');
    std::string_view entry = trim(server.substr(0, semi));
    if (const auto eq = entry.find('='); eq != std::string_view::npos) entry = trim(entry.substr(eq + 1));
    if (entry == expected) return true;
    if (semi == std::string_view::npos) return false;
    server.remove_prefix(semi + 1);
  }
}

DiagnosticItem check_system_proxy(const Snapshot& s, const std::optional<ProxyReading>& r) {
  const char* name = "系统代理检测";
  if (!r) return line(name, true, "当前平台无可读的系统代理设置", "info");
  const std::string expected = "127.0.0.1:" + std::to_string(s.settings.mixed_port);
  // The setting decides what counts as right: when it is on, the system proxy must be enabled and
  // point at the mixed port; when it is off, a proxy still enabled is reported as left over.
  if (s.settings.system_proxy) {
    if (!r->enabled) return line(name, false, "系统代理未接管", "warning");
    if (proxy_matches(r->server, expected))
      return line(name, true, "系统代理已正确设置 (" + r->server + ")", "info");
    return line(name, false, "系统代理配置冲突：当前 " + r->server + "，期望 " + expected, "error");
  }
  if (r->enabled) return line(name, false, "系统代理未接管（残留 " + r->server + "）", "warning");
  return line(name, true, "系统代理未启用", "info");
}

DiagnosticItem check_conflicts(const Snapshot& s, const Probes& p) {
  const char* name = "端口冲突检测";
  const std::pair<const char*, std::uint16_t> ports[] = {
      {"本地代理", s.settings.mixed_port}, {"Clash API", s.settings.clash_port}, {"局域网代理", s.settings.lan_share_port}};
  std::vector<std::string> conflicts;
  for (const auto& [label, port] : ports) {
    const auto pid = p.listening_pid(port);
    // A free port and one held by the program's own kernel are both fine. When the kernel's PID is
    // unknown, any listener counts as a conflict.
    if (!pid || (s.kernel_pid && *pid == *s.kernel_pid)) continue;
    conflicts.push_back(std::string(label) + ":" + std::to_string(port) + " (PID " + std::to_string(*pid) + ")");
  }
  if (!conflicts.empty()) return line(name, false, "端口被其他进程占用: " + join(conflicts), "error");
  return line(name, true, "端口空闲", "info");
}

DiagnosticItem check_firewall(const Snapshot& s, const Probes& p) {
  const char* name = "防火墙规则检测";
  if (!s.settings.lan_share) return line(name, true, "局域网共享未开启，跳过防火墙检测", "info");
  const auto allows = p.firewall_allows(s.settings.lan_share_port);
  // No answer differs from a refusal: without a firewall tool the line passes, and only an
  // explicit false gives the warning.
  if (!allows) return line(name, true, "未找到可查询的防火墙工具，不适用", "info");
  if (*allows) return line(name, true, "防火墙规则正常", "info");
  return line(name, false, "防火墙未放行局域网端口", "warning");
}
}  // namespace

const util::rec::Table<DiagnosticItem>& record_table(const DiagnosticItem*) {
  using R = DiagnosticItem;
  namespace rec = util::rec;
  static const rec::Table<R> t{"DiagnosticItem",
                               {rec::required("name", &R::name), rec::required("ok", &R::ok),
                                rec::required("detail", &R::detail), rec::required("severity", &R::severity)}};
  return t;
}

util::OJson to_json(const DiagnosticItem& i) { return util::rec::write(i); }

SettingsView settings_view(const settings_store::Settings& s) {
  SettingsView v;
  v.mixed_port = s.mixedPort;
  v.clash_port = s.clashPort;
  v.lan_share_port = s.lanSharePort;
  v.tun = s.tun;
  v.lan_share = s.lanShare;
  v.system_proxy = s.systemProxy;
  v.dns_hijack = s.dnsHijack;
  return v;
}

SettingsView settings_view(const Json& s) { return settings_view(settings_store::typed(s)); }

// Text that is not a dotted IPv4 address, such as an IPv6 address, is skipped without an error.
// Duplicates are kept.
std::vector<std::string> private_ipv4(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    unsigned q[4];
    if (!dotted_quad(a, q)) continue;
    if (q[0] == 10 || (q[0] == 172 && q[1] >= 16 && q[1] <= 31) || (q[0] == 192 && q[1] == 168)) out.push_back(a);
  }
  return out;
}

// Stops at the first problem and reports only that one. No configuration at all passes, as the
// kernel is then not running; empty outbounds and inbounds arrays pass as well.
DiagnosticItem check_config(const std::optional<Json>& config) {
  const char* name = "订阅配置有效性检测";
  auto fail = [&](std::string d) { return line(name, false, std::move(d), "error"); };
  if (!config) return line(name, true, "未加载配置（内核未运行）", "info");
  const Json& c = *config;
  if (!c.is_object()) return fail("配置不是 JSON 对象");
  auto outbounds = c.find("outbounds");
  if (outbounds == c.end() || !outbounds->is_array()) return fail("缺少 outbounds");
  for (std::size_t i = 0; i < outbounds->size(); ++i) {
    const Json& o = (*outbounds)[i];
    // The order matters: the object test guards contains, and contains guards the [] access, which
    // on a const object must not be given a missing key.
    if (!o.is_object() || !o.contains("type") || !o["type"].is_string())
      return fail("outbounds[" + std::to_string(i) + "] 缺少 type");
    if (!o.contains("tag") || !o["tag"].is_string()) return fail("outbounds[" + std::to_string(i) + "] 缺少 tag");
  }
  auto inbounds = c.find("inbounds");
  if (inbounds == c.end() || !inbounds->is_array()) return fail("缺少 inbounds");
  for (std::size_t i = 0; i < inbounds->size(); ++i) {
    const Json& o = (*inbounds)[i];
    if (!o.is_object() || !o.contains("type") || !o["type"].is_string())
      return fail("inbounds[" + std::to_string(i) + "] 缺少 type");
    if (!o.contains("listen_port") || !is_nonneg_int(o["listen_port"]))
      return fail("inbounds[" + std::to_string(i) + "] 缺少 listen_port");
  }
  auto route = c.find("route");
  if (route == c.end() || !route->is_object()) return fail("缺少 route");
  return line(name, true, "配置校验通过", "info");
}

// Each check adds exactly one line whichever branch it takes, so the number and order of lines
// stay the same from run to run.
Checks run_checks(const Snapshot& s, const Probes& p) {
  const auto& c = s.settings;
  const std::string mixed = std::to_string(c.mixed_port);
  const std::string clash = std::to_string(c.clash_port);
  const std::string lan = std::to_string(c.lan_share_port);
  Checks out;
  // Connected counts as running even when no kernel process is held, in line with check_kernel.
  out.running = s.kernel_running || s.state == 2;
  auto& v = out.items;
  v.push_back(check_kernel(s));

  const std::string local_name = "本地代理端口 (127.0.0.1:" + mixed + ")";
  if (p.tcp_reachable("127.0.0.1", c.mixed_port))
    v.push_back(line(local_name, true, "127.0.0.1:" + mixed + " · 端口已监听", "info"));
  else
    v.push_back(line(local_name, false, "本地代理端口未监听，系统代理无法接入", "error"));

  if (!c.tun) v.push_back(line("TUN 隧道状态", true, "TUN 未启用（使用系统代理模式）", "info"));
  else if (s.kernel_running) v.push_back(line("TUN 隧道状态", true, "TUN 模式已启用，内核运行中", "info"));
  else v.push_back(line("TUN 隧道状态", false, "TUN 已启用但内核未运行", "error"));

  v.push_back(check_exit(s));

  const std::string api_name = "Clash API 端口 (127.0.0.1:" + clash + ")";
  // A closed API port is only a warning, unlike the local proxy port above, because proxying does
  // not depend on it.
  if (p.tcp_reachable("127.0.0.1", c.clash_port))
    v.push_back(line(api_name, true, "127.0.0.1:" + clash + " · API 端口监听就绪", "info"));
  else
    v.push_back(line(api_name, false, "Clash API 为可选兼容接口，不影响基础代理功能", "warning"));

  if (p.tcp_reachable(p.public_check_host, 443))
    v.push_back(line("互联网直连出站检测", true, "互联网直连可达", "info"));
  else
    v.push_back(line("互联网直连出站检测", false, "本机原生网络不可达", "error"));

  const bool failed = s.state == 4;
  // A state outside 0 to 4 is shown as 0 before the cast, so 7 reads as the text of state 0. The
  // severity still comes from the raw value.
  v.push_back(line("全局连接状态", !failed, std::string("当前状态：") + connection_state_text(static_cast<ConnectionState>(s.state < 0 || s.state > 4 ? 0 : s.state)), failed ? "error" : "info"));

  const std::string lan_name = "局域网代理监听 (0.0.0.0:" + lan + ")";
  // The flag and the severity are independent: sharing that is switched off passes, yet carries
  // "warning".
  if (!c.lan_share) v.push_back(line(lan_name, true, "局域网代理未开启", "warning"));
  else if (p.listening_pid(c.lan_share_port)) v.push_back(line(lan_name, true, "0.0.0.0:" + lan + " · 局域网监听就绪", "info"));
  else v.push_back(line(lan_name, false, "局域网端口未监听", "error"));

  // Asked on every run, whether or not the answer is needed.
  const bool elevated = p.is_elevated();
  v.push_back(check_dns(s, elevated));
  v.push_back(check_system_proxy(s, p.system_proxy()));

  // Only private addresses count here, so a machine with nothing but public ones gets the warning.
  const auto lan_ips = private_ipv4(p.local_addresses());
  if (!lan_ips.empty()) v.push_back(line("网卡 IP 校验", true, "已获取局域网 IP: " + join(lan_ips), "info"));
  else v.push_back(line("网卡 IP 校验", false, "未检测到局域网网卡", "warning"));

  v.push_back(check_conflicts(s, p));
  v.push_back(check_firewall(s, p));
  v.push_back(check_config(s.config));
  return out;
}

}  // namespace zephlin::checklist
