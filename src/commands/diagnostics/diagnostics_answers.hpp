#pragma once
// The answers of the diagnostics commands; their field tables are in diagnostics_answers.cpp.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/diagnostics/diagnostics_commands.hpp"
#include "control/checklist/checklist.hpp"

namespace zephlin::commands::diagnostics {

// run_diagnostics': the checklist and the self-heal summary.
struct DiagnosticsRun {
  bool ok = true;
  std::vector<checklist::DiagnosticItem> items;
  bool running = false;
  SelfHealSummary selfHeal;
};
// get_self_heal_records'.
struct SelfHealRecords {
  bool ok = true;
  std::vector<SelfHealRecord> records;
  std::uint64_t todayCount = 0;
};

}  // namespace zephlin::commands::diagnostics
