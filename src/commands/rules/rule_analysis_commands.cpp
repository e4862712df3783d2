#include "commands/rules/rule_analysis_commands.hpp"

#include "commands/table/command_table.hpp"
#include "control/rule_analysis/rule_analysis.hpp"
#include "core/aggregate/app_state/app_state.hpp"

namespace zephlin::commands::rules {
namespace {

util::OJson cleanup_reply(std::uint64_t removed) {
  util::OJson o = util::OJson::object();
  o["ok"] = true;
  o["removed"] = removed;
  return o;
}

Answer get_rules(AppState& st) { return rule_analysis::rules_overview(st); }

// get_rules without the per-node lists: the screens show their counts (in "overview"), not the nodes;
// each preset keeps the number of its nodes ("nodeCount") in place of their ids.
Answer get_rules_overview(AppState& st) { return rule_analysis::rules_overview(st, true); }

Answer clean_zero_rules(AppHandle& app, AppState& st) {
  auto removed = rule_analysis::clean_zero_rules(&app, st);
  if (!removed.ok()) return util::err(removed.error());
  return cleanup_reply(*removed);
}

Answer simulate(AppState& st, std::string target) { return util::to_ordered(rule_analysis::simulate_match(st, target)); }

}  // namespace

void register_rule_analysis_commands(CommandTable& t) {
  t.add("get_rules", Mode::task, get_rules, arg::state());
  t.add("get_rules_overview", Mode::task, get_rules_overview, arg::state());
  t.add("clean_zero_rules", Mode::task, clean_zero_rules, arg::app(), arg::state());
  t.add("simulate_match", Mode::task, simulate, arg::state(), arg::named<std::string>("target"));
}

}  // namespace zephlin::commands::rules
