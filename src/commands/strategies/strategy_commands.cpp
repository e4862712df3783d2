#include "commands/strategies/strategy_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/table/command_table.hpp"
#include "control/strategy_control/strategy_control.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "util/rec.hpp"

namespace zephlin::commands::strategies {
namespace {
using util::OJson;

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

OJson strategies_answer(AppState& st, bool ids_only) {
  const zephlin::strategy_control::StrategyListing listing = zephlin::strategy_control::list_strategies(st);
  OJson items = OJson::array();
  for (std::size_t i = 0; i < listing.strategies.size(); ++i) {
    const Strategy& s = listing.strategies[i];
    const auto& view = listing.views[i];
    OJson node_list = OJson::array();
    OJson ids = OJson::array();
    for (const ProxyNode* n : view.nodes) {
      if (ids_only) ids.push_back(n->id);
      else node_list.push_back(util::rec::write(*n));
    }
    OJson item = strategy_store::strategy_reply_item(s, std::move(node_list), view.nodes.size(), "");
    item["groupKind"] = view.group_kind ? OJson(*view.group_kind) : OJson(nullptr);
    if (ids_only && !members_are(s, view.nodes)) item["memberNodeIds"] = std::move(ids);
    items.push_back(std::move(item));
  }
  OJson o = OJson::object();
  o["strategies"] = std::move(items);
  return o;
}

Answer get_strategies(AppState& st) { return strategies_answer(st, false); }
Answer get_strategies_view(AppState& st) { return strategies_answer(st, true); }

Answer update_strategy(AppHandle& app, AppState& st, util::Json value) {
  auto decoded = util::rec::read_value<Strategy>(value);
  if (!decoded.ok()) return util::err(detail::invalid_args("strategy", "update_strategy", decoded.error()));
  auto saved = zephlin::strategy_control::save_strategy(&app, st, std::move(*decoded));
  if (!saved.ok()) return util::err(saved.error());
  return saved_answer(saved->id, saved->reloaded);
}

Answer delete_strategy(AppHandle& app, AppState& st, std::string id) {
  const auto deleted = zephlin::strategy_control::delete_strategy(&app, st, id);
  if (!deleted.ok()) return util::err(deleted.error());
  const auto& r = *deleted;
  return reload_answer(r.ok, r.reloaded, r.ok ? std::nullopt : std::optional(not_found("策略", id)));
}

Answer reorder_strategies(AppHandle& app, AppState& st, std::vector<std::string> ids) {
  const auto reordered = zephlin::strategy_control::reorder_strategies(&app, st, ids);
  if (!reordered.ok()) return util::err(reordered.error());
  const auto& r = *reordered;
  return reload_answer(r.ok, r.reloaded,
                       r.ok ? std::nullopt : std::optional("ids 必须列出每一个策略，共 " + std::to_string(r.stored) + " 个"));
}

Answer set_current_strategy(AppHandle& app, AppState& st, std::string id, std::optional<std::string> member_id) {
  const auto r = zephlin::strategy_control::set_current_strategy(&app, st, id, member_id);
  if (!r.ok()) return reload_answer(false, false, r.error());
  if (!r->ok) return reload_answer(false, false, not_found("策略", id));
  return reload_answer(true, r->reloaded);
}

Answer set_default_strategy(AppHandle& app, AppState& st, std::string mode, std::optional<std::string> member_id) {
  if (auto p = strategy_mode_problem("mode", mode)) return util::err(*p);
  const auto r = zephlin::strategy_control::set_default_strategy(&app, st, mode, member_id);
  if (!r.ok()) return reload_answer(false, false, r.error());
  return reload_answer(true, *r);
}

Answer select_proxy(AppHandle& app, AppState& st, std::string group, std::string member) {
  if (auto r = zephlin::strategy_control::select_proxy(&app, st, group, member); !r.ok()) return util::err(r.error());
  return OJson();
}

Answer select_strategy_member(AppHandle& app, AppState& st, std::string id, std::string member_id) {
  auto r = zephlin::strategy_control::select_strategy_member(&app, st, id, member_id);
  if (!r.ok()) return util::err(r.error());
  if (!r->ok) return reload_answer(false, false, not_found("策略", id));
  OJson o = reload_answer(true, r->reloaded);
  // A pick on an automatic strategy made it a manual selector for good: the answer says so.
  if (r->became_selector) o["becameSelector"] = true;
  return o;
}

}  // namespace

void register_strategy_commands(CommandTable& t) {
  t.add("get_strategies", Mode::inline_call, get_strategies, arg::state());
  t.add("get_strategies_view", Mode::inline_call, get_strategies_view, arg::state());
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
