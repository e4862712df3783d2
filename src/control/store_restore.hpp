#pragma once
// Writing stores back from a copy of them: a snapshot's record of every store, or a cloud backup.
#include <optional>
#include <string>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "core/subscriptions/sub_source_store/sub_source.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "util/json.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::control {

// What goes back; a member that is none leaves its store as it is.
struct StoreCopy {
  std::optional<std::vector<ProxyNode>> nodes;
  std::optional<std::vector<Strategy>> strategies;
  std::optional<std::vector<UserRule>> rules;
  std::optional<std::vector<RuleSetEntry>> rule_sets;
  // The presets replace those there and bring their default with them: none is no default. Without
  // presets a default that is given is set alone.
  std::optional<std::vector<OutboundPresetEntry>> presets;
  std::optional<std::string> default_preset_id;
  std::optional<util::Json> settings;
  std::optional<std::vector<SubSource>> sub_sources;
  std::optional<std::vector<TemplateRecord>> templates;
  // A whole copy (a snapshot's) replaces the settings, keeping the secret ones, and the templates. A
  // backup is laid over what is there: settings and templates it lacks stay.
  bool whole = false;
};

// Every member in one fixed order, each through its store; the caller holds the routing edits and a
// store_file::Batch, so the file writes land together at its commit. The stores' refusals, in order.
std::vector<std::string> write_stores(AppState& state, StoreCopy copy);

}  // namespace zephlin::control
