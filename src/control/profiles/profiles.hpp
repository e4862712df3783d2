#pragma once
// The two routing profiles' shared operations: capturing the live routing into a document, applying a
// document to the live stores, the comparison form, the built-in recommended content and the exit pool.
#include <set>
#include <string>
#include <vector>

#include "core/templates/profile_store/profile_store.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "util/json.hpp"

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin {
class AppState;
}

namespace zephlin::profiles {

inline constexpr const char* kPoolId = "builtin_pool_select";

ProfileSnapshot capture_current(AppState& state);
// Answers the store files that could not be saved (the lists stay in memory); every save is part of
// `change`.
std::vector<std::string> apply_document(AppState& state, const ProfileSnapshot& document, util::store_file::Batch* change = nullptr);
util::Json comparison_form(const ProfileSnapshot& document);

ProfileSnapshot build_recommended(AppState& state);
std::vector<RuleSetEntry> builtin_rule_sets();
std::vector<Strategy> builtin_strategies(const std::vector<std::string>& node_ids, const std::string& now);

// The exit pool follows the node list: vanished nodes out, new nodes appended, "direct" kept last.
util::Status sync_builtin_pool(AppState& state, util::store_file::Batch* change = nullptr);
util::Status drop_from_builtin_pool(AppState& state, const std::set<std::string>& removed_ids,
                                   util::store_file::Batch* change = nullptr);

}  // namespace zephlin::profiles

namespace zephlin {
std::vector<Classifier> rule_set_tag_pairs(const std::vector<std::string>& names);
}
