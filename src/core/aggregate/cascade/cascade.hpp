#pragma once
// Deletes that reach past their own store: what names the deleted record is updated or cleared in
// the same change, the references first and the record last, so a kill between leaves every name
// pointing at something that exists.
#include <set>
#include <string>

#include "util/result.hpp"

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin {
class AppState;
}

namespace zephlin::cascade {

// The rule set under id, unless it is built in. Rules that match by it (their own type, or one of
// their conditions) go, since without it they would match something else; a rule that only records
// its id forgets it; strategies lose the classifiers naming it. A set whose name another stored set
// still carries leaves the names alone. True when the set was removed; all or nothing, the error says
// why nothing changed.
util::Result<bool> delete_rule_set(AppState& st, const std::string& id);

// The strategy under id. Rules routed to it lose their strategyId, other strategies lose the members
// and the targetStrategyId (or target) naming it, and the setting "currentStrategyId" is cleared
// when it names it, as is a service policy's strategyId. True when the strategy was removed; all or nothing, the error says why nothing
// changed.
util::Result<bool> delete_strategy(AppState& st, const std::string& id);

// The user rule under id, and the strategies' classifiers naming it. True when the rule was removed;
// all or nothing, the error says why nothing changed.
util::Result<bool> delete_rule(AppState& st, const std::string& id);

// Strategy members, selections and kept node ids naming any of the nodes go (they are deleted or
// about to be), as part of `change`.
util::Status forget_nodes_in_strategies(AppState& st, const std::set<std::string>& node_ids,
                                        util::store_file::Batch* change = nullptr);

}  // namespace zephlin::cascade
