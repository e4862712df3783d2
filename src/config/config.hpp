#pragma once
// The one entry of kernel configuration generation. It keeps no state: it reads copies handed in
// (ConfigInputs) and asks the outside world only through ConfigServices, so the same inputs and the
// same service answers always give the byte-identical document.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin::config {

// Copies of the stores; nothing in it is changed by generation.
struct ConfigInputs {
  util::JsonValue settings;  // the settings object; anything else reads as "every key absent"
  std::vector<ProxyNode> nodes;                      // stored order
  std::vector<Strategy> strategies;                  // stored order
  std::vector<UserRule> user_rules;                  // stored order
  std::vector<RuleSetEntry> rule_sets;               // the sorted rule-set list
  std::vector<OutboundPresetEntry> outbound_presets;
  std::vector<util::JsonValue> service_policies;     // the elements of "servicePolicies"
  std::string data_dir;                              // may be empty
  std::optional<TemplateRecord> active_template;
  // Written to experimental.clash_api.secret; empty writes none.
  std::string clash_api_secret;
};

// Everything generation needs from outside; tests hand in a fake.
class ConfigServices {
 public:
  virtual ~ConfigServices() = default;
  // Whether this process may open the TUN adapter and port 53 itself.
  virtual bool is_elevated() = 0;
  // Whether the elevated kernel daemon of this data folder answers its ping (700 ms at most).
  virtual bool daemon_answers(const std::string& data_dir) = 0;
  // Starts a background download of the GeoSite-CN file unless one is running; never waits.
  virtual void start_geosite_download(const std::string& data_dir, std::uint16_t mixed_port) = 0;
  virtual std::chrono::system_clock::time_point now() = 0;
};

struct GeneratedConfig {
  std::string mode;   // "template", "strategy" or "node" (the direct-only fallback says "node")
  std::string label;  // "template", "strategy", the node's name, or "direct"
  util::JsonValue config;  // the whole kernel configuration, keys sorted
  // What generation left out or changed so the kernel accepts the rest, one Chinese line each.
  std::vector<std::string> warnings;
};

GeneratedConfig generate(const ConfigInputs& inputs, ConfigServices& services);

}  // namespace zephlin::config
