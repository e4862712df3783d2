#pragma once
// The fields of stored records that name another record, checked where they are written: a field
// names a record that exists, else it is refused with the field's name ("strategyId 指向不存在的策略:
// s_ghost"). An id of a shape no record can carry ("..", a slash, empty) is refused as such. A value
// equal to what the field already holds is taken: the record it named may have gone since, and
// leaving it as it was changes nothing.
//
// The lists are read once per check and on first use, so a list of references (a strategy's members,
// a preset's nodes) costs one read of each store it names.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/validate.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::references {

using util::validate::Problem;

class Known {
 public:
  explicit Known(AppState& st) : st_(st) {}

  // A node by id.
  Problem node(std::string_view field, std::string_view id);
  // A strategy by id.
  Problem strategy(std::string_view field, std::string_view id);
  // A strategy by id or by name (members and targets name either).
  Problem strategy_or_name(std::string_view field, std::string_view ref);
  // A rule set by id.
  Problem rule_set(std::string_view field, std::string_view id);
  // A rule set by name (a strategy's classifiers).
  Problem rule_set_name(std::string_view field, std::string_view name);
  // An outbound preset by id.
  Problem preset(std::string_view field, std::string_view id);
  // A network-aware automation profile by id.
  Problem automation_profile(std::string_view field, std::string_view id);
  // A user rule by id (a strategy's "user_rule" classifier).
  Problem rule(std::string_view field, std::string_view id);
  // A routing template by id.
  Problem template_(std::string_view field, std::string_view id);
  // A subscription source by id.
  Problem subscription(std::string_view field, std::string_view id);
  // What a strategy's pick may be: a node, a strategy (id or name), a preset's name, "direct"/"block".
  Problem member(std::string_view field, std::string_view ref);

 private:
  using Names = std::set<std::string, std::less<>>;
  const Names& nodes();
  const Names& node_names();
  const Names& strategies();
  const Names& strategy_names();
  const Names& rule_sets();
  const Names& rule_set_names();
  const Names& presets();
  const Names& preset_names();
  const Names& automation_profiles();
  const Names& rules();
  const Names& templates();
  const Names& subscriptions();

  AppState& st_;
  std::optional<Names> nodes_, node_names_, strategies_, strategy_names_, rule_sets_, rule_set_names_, presets_,
      preset_names_, automation_profiles_, rules_, templates_, subscriptions_;
};

// Why a settings patch cannot be stored for what its id settings name (selectedNodeId,
// currentStrategyId, defaultPresetId, activeProfileId, strategyGroup) and for the words it gives the
// settings whose words live outside the settings store (activeRegion, dedupeMethod, keepPriority).
// `current` is settings.json as it stands.
Problem settings_patch_problem(AppState& st, const util::Json& current, const util::Json& patch);

// The region words a node or a preset may carry: the names region detection gives, and "其他".
Problem region_word(std::string_view field, std::string_view value);
// The service policies' services: the streaming and AI services the unlock check knows.
Problem service_word(std::string_view field, std::string_view value);

}  // namespace zephlin::references
