#pragma once
// The insights screen: the overview, its clearing, the monthly report and the leak test.
#include <string>

#include "core/traffic/latency_history/latency_history.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::insights {

// The exit-latency part of get_insights, from the history at the state's present moment.
latency_history::LatencyOverview latency_overview(AppState& state);
// The report text of export_insights.
std::string insights_report(AppState& state);

void register_insights_commands(CommandTable& table);
}  // namespace zephlin::commands::insights
