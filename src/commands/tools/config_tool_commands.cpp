/*
 * Gathers the state of the app into one set of inputs for the configuration check, and repairs
 * settings by a planned patch. The judging is done by config_check and plan_config_fix; the
 * handlers here only collect, save and word the answer.
 */
#include <filesystem>

#include "commands/table/command_table.hpp"
#include "commands/tools/system_tools.hpp"
#include "commands/tools/tool_answers.hpp"
#include "config/node_test_config.hpp"
#include "core/diagnostics/tools/config_check.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::commands::tools {
namespace {
namespace zt = zephlin::tools;

util::Result<zt::ConfigCheckReport> check_config(AppState& st) {
  zt::ConfigCheckInputs in;
  // The kernel the kernel manager would start, not a path relative to wherever we were started.
  const std::filesystem::path kernel = st.kernel->kernel_path();
  std::error_code ec;
  // An empty path is ruled out first, and the error_code overload makes a failed lookup count as
  // not found instead of throwing.
  in.kernel_found = !kernel.empty() && std::filesystem::exists(kernel, ec);
  in.kernel_path = in.kernel_found ? kernel.string() : std::string();
  in.settings = st.settings_store->get();
  {
    // selected stays empty both when no node is chosen and when the chosen id has no node; the
    // trial build is then skipped.
    if (const auto selected = st.selected_node()) in.selected = st.node_store->get_node(*selected);
    if (in.selected) {
      const settings_store::Settings typed = st.settings_store->typed();
      config::NodeTestSettings s;
      s.mixed_port = typed.mixedPort;
      s.clash_port = typed.clashPort;
      // "logLevel" is no setting of the record (its level is "coreLogLevel"): read as stored.
      if (auto it = in.settings.find("logLevel"); it != in.settings.end() && it->is_string()) s.log_level = *it;
      s.lan_share = typed.lanShare;
      s.tun = typed.tun;
      auto built =
          config::build_node_test_config(*in.selected, s, st.kernel ? st.kernel->build_tags() : std::nullopt);
      // A failed trial build does not end the check: its text becomes an input, and the report is
      // still made.
      if (built.ok()) in.trial_config = std::move(built->config);
      else in.trial_error = built.error();
    }
    in.nodes = st.node_store->list_nodes();
    // Passed as a callable, like rule_set_count, so the store is read only if the check calls it.
    // Both capture st by reference and must not outlive this call.
    in.any_strategy_member = [&st] {
      for (const auto& s : st.strategy_store->list())
        if (!s.members.empty()) return true;
      return false;
    };
    in.rule_count = st.rule_store->list_rules().size();
    in.rule_set_count = [&st] { return st.ruleset_store->list_rule_sets().size(); };
    return zt::config_check(in);
  }
}

util::Result<ConfigFixed> fix_config(AppState& st, std::optional<bool> all) {
  auto fix = zt::plan_config_fix(st.settings_store->get(), all.value_or(false));
  // Nothing to repair is a success, and it returns before the settings are written.
  if (fix.fixed.empty()) return ConfigFixed{true, "无需修复，所有配置项正常", {}};
  if (auto saved = st.settings_store->update(fix.patch); !saved.ok()) return util::err("保存设置失败: " + saved.error());
  // The count is put into the message before fix.fixed is moved into the answer; the other way
  // round it could read 0.
  const std::string message = "已修复 " + std::to_string(fix.fixed.size()) + " 项配置";
  return ConfigFixed{true, message, std::move(fix.fixed)};
}

}  // namespace

void register_config_tool_commands(CommandTable& t) {
  t.add("check_config", Mode::task, check_config, arg::state());
  t.add("fix_config", Mode::inline_call, fix_config, arg::state(), arg::named<std::optional<bool>>("all"));
}

}  // namespace zephlin::commands::tools
