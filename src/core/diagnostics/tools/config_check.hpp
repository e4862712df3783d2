#pragma once
// The configuration check's items and the repair of the two port settings it marks fixable.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/state/settings_store/settings.hpp"
#include "util/json.hpp"

namespace zephlin::tools {

// One problem text per faulty node, in order: a missing server, else a port of 0.
std::vector<std::string> node_field_problems(const std::vector<ProxyNode>& nodes);
// Problems of a configuration's "outbounds" (each element an object with a text type and tag).
std::vector<std::string> check_outbounds(const util::Json& config);
bool is_deprecated_ss_method(const std::optional<std::string>& method);

// A number setting that is a non-negative integer, at its full value; else the default.
std::uint64_t integer_setting(const util::Json& settings, const char* key, std::uint64_t fallback);

struct ConfigCheckInputs {
  util::Json settings = util::Json::object();
  std::optional<ProxyNode> selected;
  // The trial configuration of the selected node, or why it could not be made.
  std::optional<util::Json> trial_config;
  std::optional<std::string> trial_error;
  bool kernel_found = false;
  std::string kernel_path;
  std::vector<ProxyNode> nodes;
  // Asked only when there is no node / no rule.
  std::function<bool()> any_strategy_member;
  std::size_t rule_count = 0;
  std::function<std::size_t()> rule_set_count;
};

struct ConfigCheckItem {
  std::string name;
  bool ok = false;
  std::string detail;
  std::optional<std::string> fix;  // what to do about it, null when there is nothing to say
  std::optional<bool> fixable;     // whether fix_config repairs it; null for the items it never looks at
};
struct ConfigCheckReport {
  bool ok = true;
  std::vector<ConfigCheckItem> items;
};

// Written as {"ok": true, "items": [{"name", "ok", "detail", "fix", "fixable"}...]}.
ConfigCheckReport config_check(const ConfigCheckInputs& in);

// What fix_config changes: the settings patch and one text per repair. The two ports never conflict
// after it.
struct ConfigFix {
  settings_store::SettingsPatch patch;
  std::vector<std::string> fixed;
};
ConfigFix plan_config_fix(const util::Json& settings, bool all);

}  // namespace zephlin::tools
