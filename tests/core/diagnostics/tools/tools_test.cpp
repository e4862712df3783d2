// The tools' own logic on fixtures: traceroute lines of both tools, local addresses, port states,
// the configuration check's items and repair, and the memory tree.
#include <gtest/gtest.h>

#include "core/diagnostics/tools/config_check.hpp"
#include "core/diagnostics/tools/memory.hpp"
#include "core/diagnostics/tools/system_tools.hpp"
#include "core/diagnostics/tools/traceroute.hpp"
#include "support/fake_process_runner.hpp"
#include "util/rec.hpp"

namespace zephlin::test {
namespace {
namespace zt = zephlin::tools;
using util::Json;

TEST(Traceroute, HopLinesOfBothToolsGiveTheSameRows) {
  struct Case {
    const char* line;
    const char* v;
    const char* d;
  };
  for (const Case& c : std::vector<Case>{
           // Windows tracert -d
           {"  1    <1 ms    <1 ms    <1 ms  192.168.1.1", "192.168.1.1", "<1 / <1 / <1 ms"},
           {"  2     *        2 ms     1 ms  10.0.0.1", "10.0.0.1", "2 / 1 ms"},
           {"  3     *        *        *     Request timed out.", "*", "请求超时"},
           {"  4  10.0.0.1  reports: Destination host unreachable.", "10.0.0.1", "—"},
           // Linux traceroute -n
           {" 1  192.168.1.1  0.412 ms  0.380 ms  0.371 ms", "192.168.1.1", "0.412 / 0.380 / 0.371 ms"},
           {" 5  * * *", "*", "请求超时"},
           {" 6  10.20.30.40  12.1 ms * 11.9 ms", "10.20.30.40", "12.1 / 11.9 ms"},
           {" 7  100.64.0.1  3.2 ms 100.64.0.2  3.5 ms !H", "100.64.0.1", "3.2 / 3.5 ms"}}) {
    auto rows = zt::parse_trace(c.line, "");
    ASSERT_EQ(rows.size(), 1u) << c.line;
    EXPECT_EQ(rows[0], (zt::TraceHop{"路径", c.v, c.d})) << c.line;
  }
}

TEST(Traceroute, HeadersIPv6HopsAndEmptyOutputGiveNoHop) {
  // Four lines and one row. The header holds an address but begins with no hop number, the IPv6
  // hop is passed over, and the starred line with Chinese text after it yields no timeout row,
  // unlike stars alone.
  const std::string linux_out =
      "traceroute to 1.1.1.1 (1.1.1.1), 15 hops max, 60 byte packets\n"
      " 1  192.168.1.1  0.4 ms  0.3 ms  0.3 ms\r\n"
      " 2  2001:db8::1  1.0 ms  1.1 ms  1.2 ms\n"
      " 3  * * * 请求超时。\n";
  auto rows = zt::parse_trace(linux_out, "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].v, "192.168.1.1");
  // With no hop found there is still one row, which carries the trimmed error output as its
  // detail.
  EXPECT_EQ(zt::parse_trace("Tracing route to x\nTrace complete.\n", "  unknown host  \n"),
            (std::vector<zt::TraceHop>{{"路径", "未返回有效跳", "unknown host"}}));
}

TEST(Traceroute, RunsTheToolOnAnAddressOnly) {
  FakeProcessRunner runner;
  runner.push_output(1, "", "traceroute: network unreachable\n");
  EXPECT_EQ(zt::traceroute(runner, "203.0.113.5"),
            (std::vector<zt::TraceHop>{{"路径", "MTR 执行失败", "traceroute: network unreachable"}}));
  ASSERT_EQ(runner.run_calls().size(), 1u);
  EXPECT_EQ(runner.run_calls()[0].argv,
            (std::vector<std::string>{"traceroute", "-n", "-m", "15", "-w", "1", "203.0.113.5"}));
  // Output with a non-zero exit is still read.
  runner.push_output(1, " 1  10.0.0.1  1.0 ms\n");
  EXPECT_EQ(zt::traceroute(runner, "10.0.0.9")[0].v, "10.0.0.1");
  runner.push_error("No such file or directory (os error 2)");
  EXPECT_EQ(zt::traceroute(runner, "10.0.0.9")[0].v, "调用 MTR 失败");
  // This text is no address and is refused before anything is run: four calls of traceroute have
  // been made, three runs recorded. Passed on, its leading dash would be read as an option.
  EXPECT_EQ(zt::traceroute(runner, "-m 1 evil")[0].v, "调用 MTR 失败");
  EXPECT_EQ(runner.run_calls().size(), 3u);
}

TEST(LocalAddresses, VirtualAdaptersByName) {
  // The name is matched regardless of letter case and at any place, so Fortune Net counts as
  // virtual for the tun inside Fortune, while wlp3s0 and enp0s31f6 hold no such part.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Wintun Userspace Tunnel", true}, {"Ethernet 2", false},   {"Wi-Fi", false},
      {"Fortune Net", true},             {"VMware Network Adapter VMnet8", true}, {"", false},
      {"docker0", true},                 {"eth0", false},         {"tailscale0", true},
      {"ZEPHLIN-TUN", true},             {"wlp3s0", false},       {"ppp0", true},
      {"vmnet8", true},                  {"virbr0", true},        {"vboxnet0", true},
      {"enp0s31f6", false}};
  for (const auto& [name, v] : cases) EXPECT_EQ(zt::is_virtual_adapter(name), v) << name;
}

TEST(LocalAddresses, RealAdaptersPrivateFirstWithoutRepeats) {
  std::vector<platform::InterfaceAddress> a = {
      {"wlp2s0", "192.168.1.20"}, {"eth0", "10.0.0.5"},      {"eth1", "100.64.1.2"}, {"tun0", "172.19.0.1"},
      {"eth2", "172.19.0.2"},     {"lo", "127.0.0.1"},        {"eth0", "fe80::1"},    {"eth3", "169.254.3.3"},
      {"eth4", "10.0.0.5"},       {"docker0", "172.17.0.1"}, {"MyTAPcard", "192.168.9.9"}};
  EXPECT_EQ(zt::local_ipv4(a), (std::vector<std::string>{"10.0.0.5", "192.168.1.20", "100.64.1.2"}));
}

TEST(PortCheck, TheTwoListenersTellTheState) {
  EXPECT_EQ(zt::port_problem(7890, {true, true}), std::nullopt);
  EXPECT_EQ(zt::port_problem(7890, {true, false}), "端口 7890 状态异常");
  EXPECT_EQ(zt::port_problem(7890, {false, true}), "端口 7890 可能被占用或无权限在 0.0.0.0 绑定");
  EXPECT_EQ(zt::port_problem(7890, {false, false}), "端口 7890 已被占用");
}

TEST(ConfigFix, RepairsOnlyWhatLeavesThePortsApart) {
  struct Case {
    Json settings;
    bool all;
    std::vector<std::string> fixed;
  };
  // An empty object with all set resets both ports though neither is wrong. 70000 is above 65535
  // and is reset like 0. Where a reset makes the ports meet, the other one is reset as well: 0 and
  // 7890 become 7890 and 9090.
  for (const Case& c : std::vector<Case>{
           {Json{{"mixedPort", 7890}, {"clashPort", 9090}}, false, {}},
           {Json::object(), true, {"mixedPort → 7890", "clashPort → 9090"}},
           {Json{{"mixedPort", 0}, {"clashPort", 0}}, false, {"mixedPort → 7890", "clashPort → 9090"}},
           // Resetting only the proxy port would put it on the API port.
           {Json{{"mixedPort", 0}, {"clashPort", 7890}}, false, {"mixedPort → 7890", "clashPort → 9090"}},
           // Resetting the API port to its default would leave it on the proxy port.
           {Json{{"mixedPort", 9090}, {"clashPort", 9090}}, false, {"mixedPort → 7890", "clashPort → 9090"}},
           {Json{{"mixedPort", 70000}}, false, {"mixedPort → 7890"}},
           // A text reads as the default, which the API port then meets.
           {Json{{"mixedPort", "7891"}, {"clashPort", 7890}}, false, {"clashPort → 9090"}},
           {Json{{"mixedPort", 8000}, {"clashPort", -1}}, false, {}}}) {
    auto f = zt::plan_config_fix(c.settings, c.all);
    EXPECT_EQ(f.fixed, c.fixed) << c.settings.dump();
    // The patch is laid over the settings: a patched port wins, otherwise the stored one is read
    // with its default. For the text 7891 that read gives 7890, and the patch moves the API port
    // to 9090, so the two differ.
    const auto m = f.patch.json().value("mixedPort", zt::integer_setting(c.settings, "mixedPort", 7890));
    const auto a = f.patch.json().value("clashPort", zt::integer_setting(c.settings, "clashPort", 9090));
    EXPECT_NE(m, a) << c.settings.dump();
  }
}

ProxyNode stored(std::string name, std::string type, std::string server, std::uint16_t port) {
  ProxyNode n;
  // The id copies the name before the next line moves it away; the other order could leave the id
  // empty.
  n.id = name;
  n.name = std::move(name);
  n.type = std::move(type);
  n.server = std::move(server);
  n.port = port;
  return n;
}

// The report as the check command answers it.
util::OJson report(const zt::ConfigCheckInputs& in) { return util::rec::write(zt::config_check(in)); }
util::OJson capabilities_json(bool is_admin, const std::optional<std::string>& kernel_version) {
  return util::rec::write(zt::capabilities(is_admin, kernel_version));
}

std::map<std::string, Json> by_name(const util::OJson& report) {
  std::map<std::string, Json> out;
  // to_sorted puts the keys in sorted order, so whole items compare equal to a Json literal
  // whatever order they were written in. Items of one name would overwrite each other, so the
  // count has to be checked on the report itself.
  for (const auto& i : report["items"]) out[i["name"].get<std::string>()] = util::to_sorted(i);
  return out;
}

TEST(ConfigCheck, NoSelectionGivesElevenItems) {
  zt::ConfigCheckInputs in;
  auto r = report(in);
  // The report as a whole is ok although two items below are not, so ok must not be read as every
  // item having passed.
  EXPECT_EQ(r["ok"], true);
  ASSERT_EQ(r["items"].size(), 11u);
  auto items = by_name(r);
  EXPECT_EQ(items["已选节点"]["detail"], "未选中任何节点");
  EXPECT_EQ(items["配置结构"]["detail"], "未选中节点，无法生成配置");
  EXPECT_EQ(items["TLS 检查"]["ok"], true);
  EXPECT_EQ(items["sing-box 二进制"]["ok"], false);
  EXPECT_EQ(items["出口检查"]["ok"], false);
  EXPECT_EQ(items["流分类检查"]["detail"], "未配置分流规则，全部流量走默认出口");
}

TEST(ConfigCheck, ItemsOfASelectedNode) {
  zt::ConfigCheckInputs in;
  in.selected = stored("A", "vless", "a.example", 443);
  in.selected->reality = RealityConfig{};
  // One object without a tag and one entry that is no object, so each kind of structural fault
  // appears once, with its index.
  in.trial_config = Json{{"outbounds", Json::array({{{"type", "vless"}}, 3})}};
  in.settings = Json{{"mixedPort", 0}, {"clashPort", 9090}, {"dnsHijack", true}};
  in.kernel_found = true;
  in.kernel_path = "/opt/zephlin/vendor/sing-box/zephlin-core";
  in.nodes = {stored("A", "vless", "", 443), stored("B", "socks", "b", 0)};
  in.rule_set_count = [] { return std::size_t{1}; };
  auto items = by_name(report(in));
  EXPECT_EQ(items["配置结构"]["detail"], "outbounds[0] 缺少 tag; outbounds[1] 必须是对象");
  EXPECT_EQ(items["节点凭据"]["detail"], "vless 节点缺少必要凭据");
  EXPECT_EQ(items["代理端口"], (Json{{"name", "代理端口"}, {"ok", false}, {"detail", "无效的代理端口: 0"},
                                   {"fix", "重置端口为 7890"}, {"fixable", true}}));
  EXPECT_EQ(items["DNS 检查"]["fix"], "DNS 劫持需要有效的代理端口");
  EXPECT_EQ(items["sing-box 二进制"]["detail"], "sing-box 二进制存在: /opt/zephlin/vendor/sing-box/zephlin-core");
  EXPECT_EQ(items["TLS 检查"]["ok"], true);
  EXPECT_EQ(items["格式检查"]["detail"], "2 个节点格式异常");
  EXPECT_EQ(items["格式检查"]["fix"], "节点「A」缺少 server; 节点「B」端口无效");
  EXPECT_EQ(items["流分类检查"]["ok"], true);
}

TEST(ConfigCheck, PortConflictAndProtocolWarnings) {
  zt::ConfigCheckInputs in;
  in.settings = Json{{"mixedPort", 9090}, {"clashPort", 9090}};
  in.selected = stored("S", "shadowsocks", "s", 8388);
  // An empty password still counts as set: the credentials item passes below. The method is
  // compared as written, so RC4-MD5 in capitals is not taken as deprecated.
  in.selected->password = "";
  in.selected->method = "rc4-md5";
  in.trial_config = Json{{"outbounds", Json::array()}};
  auto items = by_name(report(in));
  EXPECT_EQ(items["Clash API 端口"]["detail"], "Clash API 端口与代理端口冲突");
  EXPECT_EQ(items["Clash API 端口"]["fixable"], true);
  EXPECT_EQ(items["协议警告"]["detail"], "Shadowsocks 使用了已弃用的加密方式");
  EXPECT_EQ(items["节点凭据"]["ok"], true);
  EXPECT_FALSE(zt::is_deprecated_ss_method(std::string("RC4-MD5")));
  EXPECT_EQ(zt::node_field_problems({stored("E", "socks", "", 0)}), std::vector<std::string>{"节点「E」缺少 server"});
}

TEST(ProcessMemory, TheTreeIsSplitByRole) {
  using platform::ProcessEntry;
  // The last number is the parent: 11, 12 and 13 hang under 10, 14 under 13, and 99 is outside the
  // tree.
  std::vector<ProcessEntry> list = {
      {10, 1000, "/usr/bin/zephlin", "zephlin", 1},
      {11, 1000, "/usr/lib/webkit2gtk-4.1/WebKitWebProcess", "WebKitWebProc", 10},
      {12, 1000, "/opt/z/vendor/sing-box/zephlin-core", "zephlin-core", 10},
      {13, 1000, "/usr/bin/xdg-open", "xdg-open", 10},
      {14, 1000, "/opt/z/zephlin-core", "zephlin-core", 13},
      {99, 1000, "/usr/bin/other", "other", 1}};
  // A process takes its pid in MiB, which makes the sums easy to read. 13 has no reading and adds
  // nothing, yet its child 14 is still counted.
  auto bytes = [](int pid) -> std::optional<std::uint64_t> {
    if (pid == 13) return std::nullopt;
    return static_cast<std::uint64_t>(pid) << 20;
  };
  auto m = zt::measure_tree(list, 10, 12, bytes);
  EXPECT_EQ(m.main, 10u << 20);
  EXPECT_EQ(m.webview, 11u << 20);
  EXPECT_EQ(m.kernel, 12u << 20);
  // Named like the kernel while another pid is the kernel: counted with the rest.
  EXPECT_EQ(m.others, 14u << 20);
  // Without a kernel pid the name decides.
  EXPECT_EQ(zt::measure_tree(list, 10, std::nullopt, bytes).kernel, (12u + 14u) << 20);
  auto j = util::rec::write(zt::memory_usage(m, 20.5));
  // The second argument, in MiB, is added to the kernel's share and to the total: 12 + 20.5 =
  // 32.5.
  EXPECT_DOUBLE_EQ(j["details"]["kernel"].get<double>(), 32.5);
  EXPECT_DOUBLE_EQ(j["workingSetMb"].get<double>(), 10 + 11 + 12 + 14 + 20.5);
}

TEST(Capabilities, FixedValuesAndTheMeasuredRight) {
  auto c = capabilities_json(false, "1.13.8");
  EXPECT_EQ(c["is_admin"], false);
  // The kernel's version, not the program's.
  EXPECT_EQ(c["core_version"], "1.13.8");
  EXPECT_TRUE(capabilities_json(false, std::nullopt)["core_version"].is_null());
  EXPECT_EQ(c["capabilities"].size(), 15u);
  EXPECT_EQ(c["capabilities"][13], "unlock_detect");
  EXPECT_EQ(c.begin().key(), "platform");
}

}  // namespace
}  // namespace zephlin::test
