/*
 * Compares the complete plain-text leak report with the expected wording, from the header lines
 * through the marked sections to the closing note, so any change of text or spacing shows.
 */
#include <gtest/gtest.h>

#include "core/diagnostics/leak_report/leak_report.hpp"

namespace zephlin::leak_report {
namespace {

TEST(LeakReport, SectionsMarksAndMode) {
  insights::LeakTestResult r;
  r.testedAt = "2025-03-01T10:00:00+08:00";
  r.overallText = "存在风险";
  r.mode = "system_proxy";
  // Each row holds a label, a status, a value and an optional note. Without a note the dash goes
  // too, and "unknown" gets the ℹ mark.
  r.sections = {{"出口", {{"IPv4", "pass", "1.2.3.4", "日本"}, {"IPv6", "leak", "2001:db8::1", std::nullopt}}},
                {"DNS", {{"解析器", "risk", "8.8.8.8", "美国"}, {"劫持", "unknown", "否", std::nullopt}}}};
  EXPECT_EQ(report_text(r),
            "Zephlin 泄漏检测报告\n"
            "生成时间: 2025-03-01T10:00:00+08:00\n"
            "总体结论: 存在风险\n"
            "接管方式: 系统代理\n"
            "\n"
            "[出口]\n"
            "✓ IPv4: 1.2.3.4 — 日本\n"
            "× IPv6: 2001:db8::1\n"
            "\n"
            "[DNS]\n"
            "⚠ 解析器: 8.8.8.8 — 美国\n"
            "ℹ 劫持: 否\n"
            "\n"
            "注：WebRTC / 时区 / 语言等浏览器侧检测仅在应用内「泄漏检测」页可见。");
}

TEST(LeakReport, ModeWordsAndNoSections) {
  // An empty mode reads like "off". Empty header values keep their labels, and without sections
  // one blank line precedes the note.
  for (const auto& [mode, word] : std::vector<std::pair<std::string, std::string>>{
           {"tun", "TUN 虚拟网卡"}, {"off", "未连接"}, {"", "未连接"}}) {
    insights::LeakTestResult r;
    r.mode = mode;
    EXPECT_EQ(report_text(r), "Zephlin 泄漏检测报告\n生成时间: \n总体结论: \n接管方式: " + word +
                                  "\n\n注：WebRTC / 时区 / 语言等浏览器侧检测仅在应用内「泄漏检测」页可见。");
  }
}

}  // namespace
}  // namespace zephlin::leak_report
