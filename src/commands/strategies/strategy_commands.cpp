#include "commands/strategies/strategy_commands.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/table/command_table.hpp"
#include "commands/table/common_answers.hpp"
#include "commands/table/common_answers_record.hpp"
#include "control/strategy_control/strategy_control.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/state/settings_store/settings_store.hpp"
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

// What the network screen's exit list shows first, without any strategy's members: a strategy over
// 25,000 nodes is a count and the one node its row names. The members come with get_strategies_view
// when an exit is opened.
struct ExitNode {
  std::string id;
  std::string name;
  std::string type;
  std::string server;
  std::uint64_t port = 0;
  std::optional<std::string> region;
  std::optional<bool> reality;
};
struct StrategySummary {
  Strategy strategy;  // without "members" and "nodeIds"
  std::uint64_t memberCount = 0;
  std::uint64_t nodeCount = 0;
  std::optional<std::string> groupKind;
  // The node its row names while the kernel says nothing: the picked member where it resolves, else
  // the first node when nothing is picked.
  std::optional<ExitNode> shownNode;
  // It resolves to exactly the settings' node group.
  bool groupMatch = false;
};
// The pool the default exit takes, with its stored nodes counted and its picked node (the settings'
// one where it has none) among them.
struct DefaultPool {
  std::string id;
  std::string name;
  std::string mode;
  std::optional<std::string> selectedNodeId;
  std::uint64_t nodeCount = 0;
  std::optional<ExitNode> node;
};
struct ExitsSummary {
  std::vector<StrategySummary> strategies;
  std::uint64_t nodeCount = 0;
  // The settings' selected node, else the first node.
  std::optional<ExitNode> node;
  std::optional<DefaultPool> defaultPool;
};

const util::rec::Table<ExitNode>& record_table(const ExitNode*) {
  using R = ExitNode;
  namespace rec = util::rec;
  static const rec::Table<R> t{"ExitNode",
                               {rec::required("id", &R::id), rec::required("name", &R::name), rec::required("type", &R::type),
                                rec::required("server", &R::server), rec::required("port", &R::port),
                                rec::optional("region", &R::region), rec::optional("reality", &R::reality)}};
  return t;
}
const util::rec::Table<StrategySummary>& record_table(const StrategySummary*) {
  using R = StrategySummary;
  namespace rec = util::rec;
  static const rec::Table<R> t = [] {
    rec::Table<R> made{"StrategySummary", rec::embedded(&R::strategy, {"members", "nodeIds", "nodeCount"})};
    made.fields.push_back(rec::required("memberCount", &R::memberCount));
    made.fields.push_back(rec::required("nodeCount", &R::nodeCount));
    made.fields.push_back(rec::required("groupKind", &R::groupKind));
    made.fields.push_back(rec::optional("shownNode", &R::shownNode));
    made.fields.push_back(rec::required("groupMatch", &R::groupMatch));
    return made;
  }();
  return t;
}
const util::rec::Table<DefaultPool>& record_table(const DefaultPool*) {
  using R = DefaultPool;
  namespace rec = util::rec;
  static const rec::Table<R> t{"DefaultPool",
                               {rec::required("id", &R::id), rec::required("name", &R::name), rec::required("mode", &R::mode),
                                rec::optional("selectedNodeId", &R::selectedNodeId),
                                rec::required("nodeCount", &R::nodeCount), rec::optional("node", &R::node)}};
  return t;
}
const util::rec::Table<ExitsSummary>& record_table(const ExitsSummary*) {
  using R = ExitsSummary;
  namespace rec = util::rec;
  static const rec::Table<R> t{"ExitsSummary",
                               {rec::required("strategies", &R::strategies), rec::required("nodeCount", &R::nodeCount),
                                rec::optional("node", &R::node), rec::optional("defaultPool", &R::defaultPool)}};
  return t;
}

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
  StrategiesReply out;
  zephlin::strategy_control::visit_strategies(st, [&](std::vector<Strategy>& strategies, const std::vector<ProxyNode>&,
                                                      const std::vector<strategy_engine::StrategyView>& views) {
    out.strategies.reserve(strategies.size());
    for (std::size_t i = 0; i < strategies.size(); ++i) {
      Strategy& s = strategies[i];
      const auto& view = views[i];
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
  });
  return out;
}

ExitNode exit_node(const ProxyNode& n) {
  return ExitNode{n.id, n.name, n.type, n.server, n.port, n.region, n.reality ? std::optional(true) : std::nullopt};
}

const ProxyNode* node_by_id(const std::vector<ProxyNode>& nodes, const std::optional<std::string>& id) {
  if (id)
    for (const ProxyNode& n : nodes)
      if (n.id == *id) return &n;
  return nullptr;
}

util::Result<ExitsSummary> get_strategy_summaries(AppState& st) {
  // The other stores first: the strategies are visited under the node store's lock.
  const settings_store::Settings settings = st.settings_store->typed();
  std::optional<OutboundPresetEntry> default_pool;
  if (settings.defaultPresetId)
    for (OutboundPresetEntry& p : st.ruleset_store->list_presets())
      if (p.id == *settings.defaultPresetId) {
        default_pool = std::move(p);
        break;
      }
  ExitsSummary out;
  zephlin::strategy_control::visit_strategies(st, [&](std::vector<Strategy>& strategies, const std::vector<ProxyNode>& nodes,
                                                      const std::vector<strategy_engine::StrategyView>& views) {
    out.nodeCount = nodes.size();
    const ProxyNode* picked = node_by_id(nodes, settings.selectedNodeId);
    if (!picked && !nodes.empty()) picked = &nodes.front();
    if (picked) out.node = exit_node(*picked);

    // The settings' node group: every node, or the ids it names (an empty group matches nothing).
    const auto& group = settings.strategyGroup;
    const bool every = group && group->every && !nodes.empty();
    std::set<std::string_view> in_group;
    if (group && !group->every)
      for (const std::string& id : group->ids) in_group.insert(id);
    const std::size_t group_size = every ? nodes.size() : (group && !group->every ? group->ids.size() : 0);

    out.strategies.reserve(strategies.size());
    for (std::size_t i = 0; i < strategies.size(); ++i) {
      Strategy& s = strategies[i];
      const auto& view = views[i];
      StrategySummary item;
      item.memberCount = s.members.size();
      item.nodeCount = view.nodes.size();
      item.groupKind = view.group_kind;
      const ProxyNode* shown = nullptr;
      if (s.selectedMemberId) {
        for (const ProxyNode* n : view.nodes)
          if (n->id == *s.selectedMemberId) {
            shown = n;
            break;
          }
      } else if (!view.nodes.empty()) {
        shown = view.nodes.front();
      }
      if (shown) item.shownNode = exit_node(*shown);
      if (group_size > 0 && view.nodes.size() == group_size) {
        // A strategy's nodes are distinct, so one of as many as the list matches a group over every node.
        item.groupMatch = every || std::all_of(view.nodes.begin(), view.nodes.end(),
                                               [&](const ProxyNode* n) { return in_group.count(n->id) > 0; });
      }
      s.members.clear();
      s.nodeIds.reset();
      item.strategy = std::move(s);
      out.strategies.push_back(std::move(item));
    }

    if (default_pool) {
      const OutboundPresetEntry& p = *default_pool;
      DefaultPool pool{p.id, p.name, p.mode, p.selectedNodeId, 0, std::nullopt};
      const std::set<std::string_view> ids(p.nodeIds.begin(), p.nodeIds.end());
      const std::optional<std::string>& pick = p.selectedNodeId ? p.selectedNodeId : settings.selectedNodeId;
      for (const ProxyNode& n : nodes) {
        if (!ids.count(n.id)) continue;
        ++pool.nodeCount;
        if (pick && !pool.node && n.id == *pick) pool.node = exit_node(n);
      }
      out.defaultPool = std::move(pool);
    }
  });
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
  t.add("get_strategy_summaries", Mode::task, get_strategy_summaries, arg::state());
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
