// The diagnostics commands on a headless program with faked machine probes: the reply's shape, the
// self-heal summary and the report text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "commands/connection/connection_fixture.hpp"
#include "support/fake_net_probe.hpp"
#include "support/fake_socket_table.hpp"
#include "util/time_util.hpp"

namespace zephlin::test {
namespace {

// Fixture whose fakes are filled and handed to the base members before start() runs. The member
// initializers of probe and table run before the constructor body, so both pointers are already
// set there. A test can still change what the probe sees later through the shared pointer.
class DiagnosticsCommands : public ConnectionTest {
 protected:
  DiagnosticsCommands() {
    probe->names = {{"127.0.0.1", {"127.0.0.1"}}, {"check.test", {"192.0.2.1"}}};
    probe->open = {"192.0.2.1:443"};
    table->addresses = {"192.168.3.4"};
    net = probe;
    sockets = table;
    check_host = "check.test";
    start();
  }
  // Splits the report at newlines. A blank line is kept as an empty string, while a final newline
  // adds no extra element, so the size checks count visible lines.
  std::vector<std::string> report_lines() {
    std::vector<std::string> out;
    std::istringstream in(ok("get_diagnostics_report").get<std::string>());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::shared_ptr<FakeNetProbe> probe = std::make_shared<FakeNetProbe>();
  std::shared_ptr<FakeSocketTable> table = std::make_shared<FakeSocketTable>();
};

TEST_F(DiagnosticsCommands, RunDiagnosticsAnswersOkEvenWhenChecksFail) {
  Json r = ok("run_diagnostics");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["running"], false);
  // Items are checked by position, so adding or reordering checks shifts the indexes here and the
  // line numbers in the report tests.
  ASSERT_EQ(r["items"].size(), 14u);
  EXPECT_EQ(r["items"][0]["ok"], false);
  EXPECT_EQ(r["items"][5]["detail"], "互联网直连可达");
  EXPECT_EQ(r["items"][10]["detail"], "已获取局域网 IP: 192.168.3.4");
  // Compares the whole object, so an additional key in selfHeal would also fail.
  EXPECT_EQ(r["selfHeal"], (Json{{"records", Json::array()}, {"todayCount", 0}}));
}

TEST_F(DiagnosticsCommands, AConnectedKernelShowsInTheChecklist) {
  probe->open.insert("127.0.0.1:7890");
  ASSERT_EQ(connect_config()["ok"]["connected"], true);
  Json r = ok("run_diagnostics");
  EXPECT_EQ(r["running"], true);
  EXPECT_EQ(r["items"][0]["ok"], true);
  EXPECT_EQ(r["items"][1]["detail"], "127.0.0.1:7890 · 端口已监听");
  EXPECT_EQ(r["items"][6]["detail"], "当前状态：已连接");
  EXPECT_EQ(r["items"][13]["detail"], "配置校验通过");
}

TEST_F(DiagnosticsCommands, SelfHealSummaryCountsTodayByItsDateText) {
  st().record_self_heal("内核退出", "restart", 120);
  st().record_self_heal("出口超时", "switch", 30);
  Json r = ok("get_self_heal_records");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["todayCount"], 2);
  ASSERT_EQ(r["records"].size(), 2u);
  // Newest first: the record made second comes back at index 0.
  EXPECT_EQ(r["records"][0]["reason"], "出口超时");
  EXPECT_EQ(r["records"][0]["recoveredMs"], 30);
}

TEST_F(DiagnosticsCommands, OldAndShortStampsDoNotCount) {
  h.reset();
  // The file is written before start() so the records come from disk. One stamp is an old full
  // date, the other just a year; neither counts for today, yet both stay in the list.
  std::ofstream(dir / "data" / "self-heal.json")
      << R"({"records":[{"at":"2001-01-01T00:00:00+08:00","reason":"a","path":"p","recoveredMs":1},)"
      << R"({"at":"2001","reason":"b","path":"q","recoveredMs":2}]})";
  start();
  EXPECT_EQ(ok("get_self_heal_records")["todayCount"], 0);
  EXPECT_EQ(ok("get_self_heal_records")["records"].size(), 2u);
}

TEST_F(DiagnosticsCommands, ReportListsEveryCheckAndTheTenNewestEvents) {
  for (int i = 0; i < 12; ++i) st().record_self_heal("r" + std::to_string(i), "p", 1);
  const auto lines = report_lines();
  ASSERT_EQ(lines.size(), 3u + 14u + 2u + 10u);
  EXPECT_EQ(lines[0], "Zephlin 网络诊断报告");
  EXPECT_TRUE(lines[1].starts_with("生成时间: " + time_util::day_key(std::chrono::system_clock::now())));
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "✗ sing-box 内核进程检测: 内核进程未启动，所有代理功能不可用（阻断性错误）");
  EXPECT_EQ(lines[8], "✓ 互联网直连出站检测: 互联网直连可达");
  EXPECT_EQ(lines[17], "");
  // The count covers all 12 records although the list stops at ten: r11 down to r2, leaving out r0
  // and r1.
  EXPECT_EQ(lines[18], "今日自愈次数: 12");
  EXPECT_TRUE(lines[19].starts_with("- [")) << lines[19];
  EXPECT_TRUE(lines[19].ends_with("] r11 | p")) << lines[19];
  EXPECT_TRUE(lines[28].ends_with("] r2 | p")) << lines[28];
}

TEST_F(DiagnosticsCommands, EmptyListEndsTheReportWithTheCount) {
  const auto lines = report_lines();
  // 3 + 14 + 2 lines, with nothing after the count.
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines.back(), "今日自愈次数: 0");
}

}  // namespace
}  // namespace zephlin::test
