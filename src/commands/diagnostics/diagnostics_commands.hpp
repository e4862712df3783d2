#pragma once
// The health view: the checklist with the self-healing summary, the summary alone, and the report text.
#include <string>
#include <vector>

#include "control/checklist/checklist.hpp"
#include "core/aggregate/app_state/app_state.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::diagnostics {

// The checklist against the state's current settings, kernel and machine.
checklist::Checks run_checks(AppState& state);
// The self-heal list, and how many of its records are of today (the clock's local date).
struct SelfHealSummary {
  std::vector<SelfHealRecord> records;
  std::uint64_t todayCount = 0;
};
SelfHealSummary self_heal_summary(AppState& state);
std::string diagnostics_report(AppState& state);

void register_diagnostics_commands(CommandTable& table);
}  // namespace zephlin::commands::diagnostics
