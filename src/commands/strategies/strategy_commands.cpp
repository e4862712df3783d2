#include "commands/strategies/strategy_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/table/command_table.hpp"
#include "commands/table/common_answers.hpp"
#include "commands/table/common_answers_record.hpp"
#include "control/strategy_control/strategy_control.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/strategies/strategy_store/strategy_record.hpp"
#include "core/strategies/strategy_store/strategy_reply.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::strategies {

// The answers of the strategy commands.
struct StrategiesReply {
  std::vector<strategy_store::StrategyReplyItem> strategies;
};
// set_current_strategy's and the like, with "becameSelector" when a pick made an automatic strategy a
// manual selector for good.
struct MemberSelected {
  bool ok = false;
  bool reloaded = false;
  std::optional<std::string> error;
  bool becameSelector = false;
};

const util::rec::Table<StrategiesReply>& record_table(const StrategiesReply*) {
  static const util::rec::Table<StrategiesReply> t{"StrategiesReply",
                                                   {util::rec::required("strategies", &StrategiesReply::strategies)}};
  return t;
}
const util::rec::Table<MemberSelected>& record_table(const MemberSelected*) {
  using R = MemberSelected;
  namespace rec = util::rec;
  static const rec::Table<R> t{"MemberSelected", {rec::required("ok", &R::ok), rec::required("reloaded", &R::reloaded),
                                                  rec::optional("error", &R::error), rec::flag("becameSelector", &R::becameSelector)}};
  return t;
}

namespace {

// With ids_only each strategy names its resolved nodes by id ("memberNodeIds", "nodes" left empty): a
// page that holds the node rows already resolves them itself, and a strategy over every node would
// otherwise carry the whole list again. Where they are its exit members, in order, the members say it
// already and the ids are left out (25,000 of them for a strategy over every node).
bool members_are(const Strategy& s, const std::vector<const ProxyNode*>& nodes) {
  if (s.members.size() != nodes.size()) return false;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (s.members[i].type != "exit" || s.members[i].ref != nodes[i]->id) return false;
  return true;
}

StrategiesReply strategies_answer(AppState& st, bool ids_only) {
  zephlin::strategy_control::StrategyListing listing = zephlin::strategy_control::list_strategies(st);
  StrategiesReply out;
  out.strategies.reserve(listing.strategies.size());
  for (std::size_t i = 0; i < listing.strategies.size(); ++i) {
    Strategy& s = listing.strategies[i];
    const auto& view = listing.views[i];
    strategy_store::StrategyReplyItem item;
    item.nodeCount = view.nodes.size();
    item.groupKind = view.group_kind;
    if (ids_only && !members_are(s, view.nodes)) {
      item.memberNodeIds.emplace();
      item.memberNodeIds->reserve(view.nodes.size());
      for (const ProxyNode* n : view.nodes) item.memberNodeIds->push_back(n->id);
    } else if (!ids_only) {
      item.nodes.reserve(view.nodes.size());
      for (const ProxyNode* n : view.nodes) item.nodes.push_back(*n);
    }
    item.strategy = std::move(s);
    out.strategies.push_back(std::move(item));
  }
  return out;
}

util::Result<StrategiesReply> get_strategies(AppState& st) { return strategies_answer(st, false); }
util::Result<StrategiesReply> get_strategies_view(AppState& st) { return strategies_answer(st, true); }

util::Result<SavedAnswer> update_strategy(AppHandle& app, AppState& st, util::Json value) {
  auto decoded = util::rec::read_value<Strategy>(value);
  if (!decoded.ok()) return util::err(detail::invalid_args("strategy", "update_strategy", decoded.error()));
  auto saved = zephlin::strategy_control::save_strategy(&app, st, std::move(*decoded));
  if (!saved.ok()) return util::err(saved.error());
  return SavedAnswer{true, saved->id, saved->reloaded};
}

util::Result<ReloadAnswer> delete_strategy(AppHandle& app, AppState& st, std::string id) {
  const auto deleted = zephlin::strategy_control::delete_strategy(&app, st, id);
  if (!deleted.ok()) return util::err(deleted.error());
  const auto& r = *deleted;
  return ReloadAnswer{r.ok, r.reloaded, r.ok ? std::nullopt : std::optional(not_found("策略", id))};
}

util::Result<ReloadAnswer> reorder_strategies(AppHandle& app, AppState& st, std::vector<std::string> ids) {
  const auto reordered = zephlin::strategy_control::reorder_strategies(&app, st, ids);
  if (!reordered.ok()) return util::err(reordered.error());
  const auto& r = *reordered;
  return ReloadAnswer{r.ok, r.reloaded,
                      r.ok ? std::nullopt : std::optional("ids 必须列出每一个策略，共 " + std::to_string(r.stored) + " 个")};
}

util::Result<ReloadAnswer> set_current_strategy(AppHandle& app, AppState& st, std::string id,
                                                std::optional<std::string> member_id) {
  const auto r = zephlin::strategy_control::set_current_strategy(&app, st, id, member_id);
  if (!r.ok()) return ReloadAnswer{false, false, r.error()};
  if (!r->ok) return ReloadAnswer{false, false, not_found("策略", id)};
  return ReloadAnswer{true, r->reloaded};
}

util::Result<ReloadAnswer> set_default_strategy(AppHandle& app, AppState& st, std::string mode,
                                                std::optional<std::string> member_id) {
  if (auto p = strategy_mode_problem("mode", mode)) return util::err(*p);
  const auto r = zephlin::strategy_control::set_default_strategy(&app, st, mode, member_id);
  if (!r.ok()) return ReloadAnswer{false, false, r.error()};
  return ReloadAnswer{true, *r};
}

util::Status select_proxy(AppHandle& app, AppState& st, std::string group, std::string member) {
  return zephlin::strategy_control::select_proxy(&app, st, group, member);
}

util::Result<MemberSelected> select_strategy_member(AppHandle& app, AppState& st, std::string id, std::string member_id) {
  auto r = zephlin::strategy_control::select_strategy_member(&app, st, id, member_id);
  if (!r.ok()) return util::err(r.error());
  if (!r->ok) return MemberSelected{false, false, not_found("策略", id)};
  // A pick on an automatic strategy made it a manual selector for good: the answer says so.
  return MemberSelected{true, r->reloaded, std::nullopt, r->became_selector};
}

}  // namespace

void register_strategy_commands(CommandTable& t) {
  t.add("get_strategies", Mode::inline_call, get_strategies, arg::state());
  // A task, as get_node_rows: resolving every strategy over 25,000 nodes is no call to queue others behind.
  t.add("get_strategies_view", Mode::task, get_strategies_view, arg::state());
  t.add("update_strategy", Mode::inline_call, update_strategy, arg::app(), arg::state(),
        arg::named<util::Json>("strategy"));
  t.add("delete_strategy", Mode::inline_call, delete_strategy, arg::app(), arg::state(), arg::named<std::string>("id"));
  t.add("reorder_strategies", Mode::inline_call, reorder_strategies, arg::app(), arg::state(),
        arg::named<std::vector<std::string>>("ids"));
  t.add("set_current_strategy", Mode::inline_call, set_current_strategy, arg::app(), arg::state(),
        arg::named<std::string>("id"), arg::named<std::optional<std::string>>("memberId"));
  t.add("set_default_strategy", Mode::inline_call, set_default_strategy, arg::app(), arg::state(),
        arg::named<std::string>("mode"), arg::named<std::optional<std::string>>("memberId"));
  // The kernel request blocks, so both run on the blocking pool.
  t.add_blocking("select_proxy", "内部错误: ", select_proxy, arg::app(), arg::state(), arg::named<std::string>("group"),
                 arg::named<std::string>("member"));
  t.add_blocking("select_strategy_member", "内部错误: ", select_strategy_member, arg::app(), arg::state(),
                 arg::named<std::string>("id"), arg::named<std::string>("memberId"));
}

}  // namespace zephlin::commands::strategies
