#pragma once
// The stores a snapshot of everything holds beside its node body: what goes in when it is taken, and
// what a rollback reads back out of a record.
#include <optional>
#include <string>
#include <vector>

#include "core/rules/rule_store/user_rule.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "core/subscriptions/sub_source_store/sub_source.hpp"
#include "core/templates/snapshot_store/snapshot.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "util/json.hpp"

namespace zephlin::snapshot_store {

// Taken as the stores hand them out (urls in the clear); the snapshot keeps the urls that name
// credentials in entries of its own.
struct StoreCopies {
  std::vector<RuleSetEntry> rule_sets;
  std::vector<OutboundPresetEntry> presets;
  std::optional<std::string> default_preset_id;
  std::vector<SubSource> sub_sources;
  std::vector<TemplateRecord> templates;
};

// What a record holds, read and with its own credential references resolved; a member the record
// does not hold is none (not recorded, which is not the same as empty).
struct RecordedStores {
  std::optional<util::Json> settings;  // stored form: secret settings as their references
  std::optional<std::vector<UserRule>> rules;
  std::optional<std::vector<Strategy>> strategies;
  std::optional<std::vector<RuleSetEntry>> rule_sets;
  std::optional<std::vector<OutboundPresetEntry>> presets;
  std::optional<std::string> default_preset_id;  // read only with presets; none there is no default
  std::optional<std::vector<SubSource>> sub_sources;
  std::optional<std::vector<TemplateRecord>> templates;
};

// Whether the record holds any of the stores beyond nodes, settings, rules and strategies: only such
// snapshots roll back more than the node list.
bool holds_stores(const Snapshot& snapshot);

// The accounts of the references in j that begin with ref_prefix ("secret:snapshot:<id>:").
void referenced_accounts(const util::Json& j, const std::string& ref_prefix, std::vector<std::string>& out);

// The credential accounts the record itself names (its rule-set and source urls), which go with it.
std::vector<std::string> record_accounts(const Snapshot& snapshot);

}  // namespace zephlin::snapshot_store
