#pragma once
// The live views (traffic, connections, proxy groups), the daily series and the latency history.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/traffic/traffic/traffic_state.hpp"

namespace zephlin {
class AppState;
struct Strategy;
struct TemplateRecord;
struct RuleSetEntry;
struct OutboundPresetEntry;
}  // namespace zephlin

namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::traffic {

// Kernel outbound tag → display name: "strategy", then each strategy's tag, the active template's
// groups and the presets, a later entry replacing an earlier one.
std::map<std::string, std::string> outbound_name_map(const std::vector<Strategy>& strategies,
                                                     const std::optional<TemplateRecord>& active,
                                                     const std::vector<OutboundPresetEntry>& presets);
// Kernel rule-set tag → the set's name: "rs_<id>", then the tag the active template gives it.
std::map<std::string, std::string> rule_set_name_map(const std::vector<RuleSetEntry>& sets,
                                                     const std::optional<TemplateRecord>& active);
// The series of build_daily_series: the stored days, then today's from the insights state when the
// last stored day is not today. Takes "automation_state", then "insights_state".
std::vector<zephlin::traffic::DailyPoint> build_daily_series(AppState& state);

void register_traffic_commands(CommandTable& table);
}  // namespace zephlin::commands::traffic
