#pragma once
// The strategy list and its edits, and the picks of kernel group members: each one reads and writes
// the strategies, nodes, presets and settings it needs and re-applies the configuration.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/strategies/strategy_engine/resolve.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::strategy_control {

// Every strategy with what it resolves to, over the stored nodes where they lie: the views point into
// both lists, valid only while see runs. see runs under the node store's lock, so it reads no other
// store; it may move the strategies out.
using StrategyVisit = std::function<void(std::vector<Strategy>& strategies, const std::vector<ProxyNode>& nodes,
                                         const std::vector<strategy_engine::StrategyView>& views)>;
void visit_strategies(AppState& state, const StrategyVisit& see);

// ok false: nothing changed (the strategy is unknown, the ids are not every strategy).
struct Applied {
  bool ok = false;
  bool reloaded = false;
};

struct SavedStrategy {
  std::string id;
  bool reloaded = false;
};
// Stores the strategy the page sent over the stored one (an empty id makes a new one); other
// strategies that named it by its old name follow a rename. The error says what is wrong with it.
util::Result<SavedStrategy> save_strategy(AppHandle* app, AppState& state, Strategy strategy);
util::Result<Applied> delete_strategy(AppHandle* app, AppState& state, const std::string& id);
struct Reordered : Applied {
  std::size_t stored = 0;  // how many strategies there are
};
util::Result<Reordered> reorder_strategies(AppHandle* app, AppState& state, const std::vector<std::string>& ids);
// The strategy becomes the one the default route takes, by its id (its members are resolved when the
// configuration is made); a member given is where its group starts. The error: the settings were not
// saved.
util::Result<Applied> set_current_strategy(AppHandle* app, AppState& state, const std::string& id,
                                           const std::optional<std::string>& member_id);
// Every node, named as such, becomes the strategy group in the given mode (already checked).
util::Result<bool> set_default_strategy(AppHandle* app, AppState& state, const std::string& mode,
                                        const std::optional<std::string>& member_id);

// The kernel's group switched to member (a node's name is stored as its id), and the pick recorded in
// the settings, strategies and presets behind the group.
util::Status select_proxy(AppHandle* app, AppState& state, const std::string& group, const std::string& member);

struct MemberPicked : Applied {
  // A pick on an automatic strategy made it a manual selector for good.
  bool became_selector = false;
};
// The pick recorded in the strategy and what drives the same kernel group; a running kernel switches
// through its API, or a re-apply. The error: neither reached the kernel.
util::Result<MemberPicked> select_strategy_member(AppHandle* app, AppState& state, const std::string& id,
                                                  const std::string& member_id);

}  // namespace zephlin::strategy_control
