/*
 * Builds the report as a list of lines and joins them at the end. Statuses and modes are mapped to
 * fixed texts, with a neutral fallback for values not listed.
 */
#include "core/diagnostics/leak_report/leak_report.hpp"

#include <vector>

namespace zephlin::leak_report {
namespace {

const char* mark_of(const std::string& status) {
  if (status == "pass") return "✓";
  if (status == "leak") return "×";
  if (status == "risk") return "⚠";
  return "ℹ";
}

const char* mode_text(const std::string& mode) {
  if (mode == "system_proxy") return "系统代理";
  if (mode == "tun") return "TUN 虚拟网卡";
  return "未连接";
}

}  // namespace

std::string report_text(const insights::LeakTestResult& r) {
  std::vector<std::string> lines{"Zephlin 泄漏检测报告", "生成时间: " + r.testedAt, "总体结论: " + r.overallText,
                                 std::string("接管方式: ") + mode_text(r.mode), ""};
  for (const auto& section : r.sections) {
    lines.push_back("[" + section.title + "]");
    for (const auto& row : section.rows) {
      std::string l = std::string(mark_of(row.status)) + " " + row.name + ": " + row.value;
      if (row.detail) l += " — " + *row.detail;
      lines.push_back(std::move(l));
    }
    // Closes the block with a blank line, which also sets the closing note apart from the last
    // section.
    lines.emplace_back();
  }
  lines.emplace_back("注：WebRTC / 时区 / 语言等浏览器侧检测仅在应用内「泄漏检测」页可见。");
  std::string out;
  // The separator goes before each line but the first, so the text does not end in a newline.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace zephlin::leak_report
