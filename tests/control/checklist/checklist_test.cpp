// The checklist's lines under stubbed probes, the settings view, the configuration line and the
// console-output parsers on fixture text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "control/checklist/checklist.hpp"

namespace zephlin::test {
namespace {
using checklist::DiagnosticItem;
using util::Json;

// A machine made of plain data. The probes answer from these fields, so a test describes the
// machine by filling them in; what is left out counts as unreachable, not listening or unknown.
struct Machine {
  std::set<std::pair<std::string, std::uint16_t>> reachable;
  // Port to the pid that listens on it. This is separate from reachable: a port can have a
  // listener here and still refuse the connection probe.
  std::map<std::uint16_t, std::uint32_t> listeners;
  bool elevated = false;
  // Counts the questions about elevation, so a test can tell how often a run asks.
  int elevation_asks = 0;
  std::optional<checklist::ProxyReading> proxy;
  std::vector<std::string> addresses;
  // Empty when no firewall tool can answer, which is a different result from a refusal.
  std::optional<bool> firewall;

  // The closures hold a pointer to this object and read its fields when called, so it must outlive
  // the probes.
  checklist::Probes probes() {
    checklist::Probes p;
    p.tcp_reachable = [this](const std::string& h, std::uint16_t port) { return reachable.count({h, port}) > 0; };
    // The return type is spelled out because the two returns, nullopt and a pid, have different
    // types.
    p.listening_pid = [this](std::uint16_t port) -> std::optional<std::uint32_t> {
      auto it = listeners.find(port);
      if (it == listeners.end()) return std::nullopt;
      return it->second;
    };
    p.is_elevated = [this] {
      ++elevation_asks;
      return elevated;
    };
    p.system_proxy = [this] { return proxy; };
    p.local_addresses = [this] { return addresses; };
    p.firewall_allows = [this](std::uint16_t) { return firewall; };
    // A test that wants the internet reachable has to list this host with port 443.
    p.public_check_host = "check.test";
    return p;
  }
};

// Passes the settings through settings_view, so keys a test omits take their defaults. The state
// is an index into the words below and must lie between 0 and 4; it is not checked.
checklist::Snapshot snapshot(const Json& settings, bool running, std::optional<std::uint32_t> pid, int state) {
  // The order gives the numbers used by the tests: 1 is connecting, 2 connected and 4 failed.
  static const char* words[] = {"disconnected", "connecting", "connected", "disconnecting", "failed"};
  checklist::Snapshot s;
  s.settings = checklist::settings_view(settings);
  s.kernel_running = running;
  s.kernel_pid = pid;
  s.state = state;
  s.state_word = words[state];
  return s;
}

TEST(Checklist, AHealthyRunningSetUpGivesFourteenOkLinesInOrder) {
  Machine m;
  m.reachable = {{"127.0.0.1", 7890}, {"127.0.0.1", 9090}, {"check.test", 443}};
  // Both listeners carry the kernel's own pid, 42, so they are not conflicts.
  m.listeners = {{7890, 42}, {9090, 42}};
  m.proxy = checklist::ProxyReading{true, "127.0.0.1:7890"};
  m.addresses = {"127.0.0.1", "fe80::1", "192.168.1.20", "10.0.0.5", "172.32.0.1", "300.1.1.1"};
  auto s = snapshot(Json::object(), true, 42, 2);
  s.selected_node = std::make_pair("香港 01", "vless");
  // Empty lists and an empty route are enough for the configuration line: it checks the shape, not
  // whether there is anything to use.
  s.config = Json{{"outbounds", Json::array()}, {"inbounds", Json::array()}, {"route", Json::object()}};
  const auto r = checklist::run_checks(s, m.probes());
  // Compared whole and in order. The LAN line, switched off, is ok and still has the severity
  // "warning", so the severity alone does not tell a fault.
  const std::vector<DiagnosticItem> want{
      {"sing-box 内核进程检测", true, "sing-box 运行中 (PID 42)", "info"},
      {"本地代理端口 (127.0.0.1:7890)", true, "127.0.0.1:7890 · 端口已监听", "info"},
      {"TUN 隧道状态", true, "TUN 未启用（使用系统代理模式）", "info"},
      {"出口节点连通性测试", true, "当前出口: 香港 01 (vless)", "info"},
      {"Clash API 端口 (127.0.0.1:9090)", true, "127.0.0.1:9090 · API 端口监听就绪", "info"},
      {"互联网直连出站检测", true, "互联网直连可达", "info"},
      {"全局连接状态", true, "当前状态：已连接", "info"},
      {"局域网代理监听 (0.0.0.0:7891)", true, "局域网代理未开启", "warning"},
      {"DNS 解析检测", true, "使用系统 DNS", "info"},
      {"系统代理检测", true, "系统代理已正确设置 (127.0.0.1:7890)", "info"},
      {"网卡 IP 校验", true, "已获取局域网 IP: 192.168.1.20, 10.0.0.5", "info"},
      {"端口冲突检测", true, "端口空闲", "info"},
      {"防火墙规则检测", true, "局域网共享未开启，跳过防火墙检测", "info"},
      {"订阅配置有效性检测", true, "配置校验通过", "info"},
  };
  EXPECT_EQ(r.items, want);
  EXPECT_TRUE(r.running);
  // Elevation is asked for once in the whole run.
  EXPECT_EQ(m.elevation_asks, 1);
}

TEST(Checklist, AStoppedSetUpReportsEachFault) {
  Machine m;
  // The kernel is stopped, so whoever holds these ports is a stranger: pid 7 has the local proxy's
  // port and pid 8 the LAN one.
  m.listeners = {{7890, 7}, {7891, 8}};
  m.proxy = checklist::ProxyReading{true, "10.1.1.1:3128"};
  auto s = snapshot(Json{{"tun", true}, {"lanShare", true}}, false, std::nullopt, 4);
  const auto r = checklist::run_checks(s, m.probes());
  // Stops the test here if lines are missing, before the indexing below would read past the end.
  ASSERT_EQ(r.items.size(), 14u);
  EXPECT_FALSE(r.running);
  EXPECT_EQ(r.items[0].detail, "内核进程未启动，所有代理功能不可用（阻断性错误）");
  EXPECT_EQ(r.items[1].detail, "本地代理端口未监听，系统代理无法接入");
  EXPECT_EQ(r.items[2].detail, "TUN 已启用但内核未运行");
  EXPECT_EQ(r.items[3], (DiagnosticItem{"出口节点连通性测试", false, "出口连接失败", "error"}));
  EXPECT_EQ(r.items[4].severity, "warning");
  EXPECT_EQ(r.items[5].detail, "本机原生网络不可达");
  EXPECT_EQ(r.items[6], (DiagnosticItem{"全局连接状态", false, "当前状态：连接失败", "error"}));
  // Nothing is reachable on this machine, so this line can pass on the listener alone. It does not
  // ask whose listener it is; pid 8 shows up as a conflict further down.
  EXPECT_EQ(r.items[7], (DiagnosticItem{"局域网代理监听 (0.0.0.0:7891)", true, "0.0.0.0:7891 · 局域网监听就绪", "info"}));
  EXPECT_EQ(r.items[8].detail, "代理 DNS 异常会造成域名污染、网页打不开");
  EXPECT_EQ(r.items[9].detail, "系统代理配置冲突：当前 10.1.1.1:3128，期望 127.0.0.1:7890");
  EXPECT_EQ(r.items[10], (DiagnosticItem{"网卡 IP 校验", false, "未检测到局域网网卡", "warning"}));
  EXPECT_EQ(r.items[11].detail, "端口被其他进程占用: 本地代理:7890 (PID 7), 局域网代理:7891 (PID 8)");
  // No firewall tool answers on this machine.
  EXPECT_EQ(r.items[12], (DiagnosticItem{"防火墙规则检测", true, "未找到可查询的防火墙工具，不适用", "info"}));
  // No configuration is loaded while the kernel is stopped, which is not counted as a fault.
  EXPECT_EQ(r.items[13], (DiagnosticItem{"订阅配置有效性检测", true, "未加载配置（内核未运行）", "info"}));

  // The same snapshot is run again with the firewall first refusing and then allowing, as LAN
  // sharing is on and the line applies.
  m.firewall = false;
  EXPECT_EQ(checklist::run_checks(s, m.probes()).items[12].detail, "防火墙未放行局域网端口");
  m.firewall = true;
  EXPECT_EQ(checklist::run_checks(s, m.probes()).items[12].detail, "防火墙规则正常");
}

TEST(Checklist, KernelLinesFollowProcessAndState) {
  Machine m;
  // State 2 is connected, but no process is held, as can happen with a kernel that runs elsewhere.
  auto held = checklist::run_checks(snapshot(Json::object(), false, std::nullopt, 2), m.probes());
  EXPECT_EQ(held.items[0], (DiagnosticItem{"sing-box 内核进程检测", true, "已连接但未持有进程句柄", "info"}));
  // The connected state is enough for the report to say running, even without a process.
  EXPECT_TRUE(held.running);
  // No node is selected in this snapshot, so the exit line names the strategy-group mode instead
  // of failing.
  EXPECT_EQ(held.items[3].detail, "已连接（策略组模式）");

  // Without a known pid the kernel's own listeners count as conflicts.
  m.listeners = {{9090, 5}};
  // State 1, connecting: the exit is not settled yet, so its line is a warning and not an error.
  auto no_pid = checklist::run_checks(snapshot(Json::object(), true, std::nullopt, 1), m.probes());
  EXPECT_EQ(no_pid.items[0].detail, "sing-box 运行中 (PID 0)");
  EXPECT_EQ(no_pid.items[3].severity, "warning");
  // With no pid to compare with, pid 5 cannot be recognised as the kernel's.
  EXPECT_EQ(no_pid.items[11].detail, "端口被其他进程占用: Clash API:9090 (PID 5)");
}

// Each case sets both rows at once. DNS hijacking needs elevation, while the TUN case reports
// proxy DNS without it. For the system proxy, the setting is weighed against the reading: none,
// off, right, left over or in conflict.
TEST(Checklist, DnsAndSystemProxyRows) {
  struct Case {
    Json settings;
    bool running;
    bool elevated;
    std::optional<checklist::ProxyReading> proxy;
    std::string dns, proxy_detail;
  };
  const std::vector<Case> cases{
      {{{"dnsHijack", true}}, true, true, std::nullopt, "代理 DNS 已启用", "当前平台无可读的系统代理设置"},
      {{{"dnsHijack", true}}, true, false, checklist::ProxyReading{false, ""}, "DNS 劫持需要管理员权限", "系统代理未接管"},
      {{{"tun", true}}, true, false, checklist::ProxyReading{true, "http=127.0.0.1:7890;https=127.0.0.1:7890"},
       "代理 DNS 已启用", "系统代理已正确设置 (http=127.0.0.1:7890;https=127.0.0.1:7890)"},
      {{{"systemProxy", false}}, true, false, checklist::ProxyReading{true, "127.0.0.1:7890"}, "使用系统 DNS",
       "系统代理未接管（残留 127.0.0.1:7890）"},
      {{{"systemProxy", false}}, true, false, checklist::ProxyReading{false, ""}, "使用系统 DNS", "系统代理未启用"},
      // Host and port are compared whole: 127.0.0.1:7890 is not the expected 127.0.0.1:789.
      {{{"mixedPort", 789}}, true, false, checklist::ProxyReading{true, "127.0.0.1:7890"}, "使用系统 DNS",
       "系统代理配置冲突：当前 127.0.0.1:7890，期望 127.0.0.1:789"},
  };
  // Each case gets a new machine, so no reading carries over from the one before.
  for (const auto& c : cases) {
    Machine m;
    m.elevated = c.elevated;
    m.proxy = c.proxy;
    auto r = checklist::run_checks(snapshot(c.settings, c.running, 1, 2), m.probes());
    EXPECT_EQ(r.items[8].detail, c.dns) << c.settings.dump();
    EXPECT_EQ(r.items[9].detail, c.proxy_detail) << c.settings.dump();
  }
}

TEST(Checklist, SettingsViewTakesOnlyFittingValues) {
  // 70000 cut to 16 bits would be 4464, a port nobody chose. The string "9091" is not converted,
  // and neither the number 1 nor the string "no" is taken as a boolean.
  auto v = checklist::settings_view(Json{{"mixedPort", 70000}, {"clashPort", "9091"}, {"lanSharePort", -1},
                                         {"tun", 1}, {"systemProxy", "no"}, {"dnsHijack", true}});
  EXPECT_EQ(v.mixed_port, 7890) << "out of range is the default, never the value cut to 16 bits";
  EXPECT_EQ(v.clash_port, 9090);
  EXPECT_EQ(v.lan_share_port, 7891);
  EXPECT_FALSE(v.tun);
  // Shows the default, which is on; the last line of this test proves that a real false does
  // switch it off.
  EXPECT_TRUE(v.system_proxy);
  EXPECT_TRUE(v.dns_hijack);
  // A number with a fraction is not rounded to a port.
  EXPECT_EQ(checklist::settings_view(Json{{"mixedPort", 7000.5}}).mixed_port, 7890);
  EXPECT_FALSE(checklist::settings_view(Json{{"systemProxy", false}}).system_proxy);
}

// The check goes through outbounds, inbounds and route and names the first fault it meets, with
// indexes from 0. In the third case the second outbound lacks its type, so outbounds[1] is
// reported and the inbound without a port is never mentioned.
TEST(Checklist, ConfigurationLine) {
  const std::vector<std::pair<Json, std::string>> cases{
      {Json::array(), "配置不是 JSON 对象"},
      {Json::object(), "缺少 outbounds"},
      {Json{{"outbounds", Json::array({{{"type", "direct"}, {"tag", "d"}}, {{"tag", "x"}}})},
            {"inbounds", Json::array({{{"type", "mixed"}}})}},
       "outbounds[1] 缺少 type"},
      {Json{{"outbounds", Json::array({{{"type", "direct"}}})}}, "outbounds[0] 缺少 tag"},
      {Json{{"outbounds", Json::array()}}, "缺少 inbounds"},
      {Json{{"outbounds", Json::array()}, {"inbounds", Json::array({{{"listen_port", 1}}})}}, "inbounds[0] 缺少 type"},
      {Json{{"outbounds", Json::array()}, {"inbounds", Json::array({{{"type", "mixed"}, {"listen_port", 7890.5}}})}},
       "inbounds[0] 缺少 listen_port"},
      {Json{{"outbounds", Json::array()}, {"inbounds", Json::array({{{"type", "mixed"}, {"listen_port", -1}}})}},
       "inbounds[0] 缺少 listen_port"},
      {Json{{"outbounds", Json::array()}, {"inbounds", Json::array()}, {"route", Json::array()}}, "缺少 route"},
  };
  // Whatever the detail says, a faulty configuration is not ok and has the severity "error".
  for (const auto& [config, detail] : cases) {
    auto item = checklist::check_config(config);
    EXPECT_EQ(item.detail, detail) << config.dump();
    EXPECT_FALSE(item.ok);
    EXPECT_EQ(item.severity, "error");
  }
}

// The text is compared, not the parsed value, because two JSON objects with their keys in another
// order could compare equal.
TEST(Checklist, ItemJsonKeepsItsKeyOrder) {
  EXPECT_EQ(util::dump_compact(checklist::to_json({"n", false, "d", "warning"})),
            R"({"name":"n","ok":false,"detail":"d","severity":"warning"})");
}

}  // namespace
}  // namespace zephlin::test
