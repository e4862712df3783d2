#include "control/strategy_control/strategy_control.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>

#include "config/effective.hpp"
#include "control/connection_control/connection_control.hpp"
#include "control/references/references.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/aggregate/cascade/cascade.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "util/ids.hpp"
#include "util/store_file.hpp"
#include "util/validate.hpp"

namespace zephlin::strategy_control {
namespace {

// What the front end sends replaces what is stored, except where it leaves out the fields that
// other parts of the program fill in (where a strategy came from, its kernel tag, its node list).
Strategy merge_with_stored(Strategy s, const Strategy& stored) {
  if (s.createdAt.empty()) s.createdAt = stored.createdAt;
  auto keep = [](auto& mine, const auto& theirs) {
    if (!mine) mine = theirs;
  };
  keep(s.sourceTemplateId, stored.sourceTemplateId);
  keep(s.sourceSubscriptionId, stored.sourceSubscriptionId);
  keep(s.sourceSubscriptionName, stored.sourceSubscriptionName);
  keep(s.tag, stored.tag);
  keep(s.targetStrategyId, stored.targetStrategyId);
  keep(s.nodeIds, stored.nodeIds);
  keep(s.nodeCount, stored.nodeCount);
  return s;
}

// Other strategies that name the old name as target or strategy member follow the rename; ids,
// tags and targetStrategyId references stay as they are.
util::Result<bool> follow_rename(AppState& st, const std::string& id, const std::string& old_name,
                                 const std::string& new_name, util::store_file::Batch& change) {
  return st.strategy_store->update_all([&](std::vector<Strategy>& list) {
    bool any = false;
    for (auto& s : list) {
      if (s.id == id) continue;
      bool changed = false;
      if (s.target && *s.target == old_name) {
        s.target = new_name;
        changed = true;
      }
      for (auto& m : s.members)
        if (m.type == "strategy" && m.ref == old_name) {
          m.ref = new_name;
          changed = true;
        }
      if (changed) {
        s.updatedAt = st.now_stamp();
        any = true;
      }
    }
    return any;
  }, &change);
}

// Why a strategy cannot be stored: an unknown kind, a member that names nothing, a bad priority.
std::optional<std::string> strategy_problem(AppState& st, const Strategy& s) {
  namespace v = util::validate;
  // An empty id asks for a new one.
  auto p = v::first({s.id.empty() ? v::Problem{} : v::file_id("id", s.id), v::text("name", s.name),
                     strategy_mode_problem("kind", s.kind),
                     s.note ? v::text("note", *s.note, v::kValueText, true) : v::Problem{}});
  if (p) return p;
  // The other texts are words, names and ids; the route options a small object.
  using Named = std::pair<const char*, const std::optional<std::string>*>;
  const std::initializer_list<Named> texts = {
      {"selectedMemberId", &s.selectedMemberId},   {"classifierType", &s.classifierType},
      {"classifierRef", &s.classifierRef},         {"behavior", &s.behavior},
      {"target", &s.target},                       {"sourceTemplateId", &s.sourceTemplateId},
      {"sourceSubscriptionId", &s.sourceSubscriptionId}, {"sourceSubscriptionName", &s.sourceSubscriptionName},
      {"tag", &s.tag},                             {"targetStrategyId", &s.targetStrategyId}};
  for (const auto& [key, value] : texts)
    if (*value)
      if (auto q = v::text(key, **value)) return q;
  if (auto q = v::first({v::text("createdAt", s.createdAt, v::kStampText),
                         v::text("updatedAt", s.updatedAt, v::kStampText),
                         s.routeOptions ? v::json_size("routeOptions", **s.routeOptions, v::kRawText) : v::Problem{}}))
    return q;
  if (s.classifiers)
    for (std::size_t i = 0; i < s.classifiers->size(); ++i) {
      const std::string where = "classifiers[" + std::to_string(i) + "]";
      if (auto q = v::first({v::text(where + ".type", (*s.classifiers)[i].type),
                             v::text(where + ".ref", (*s.classifiers)[i].ref)}))
        return q;
    }
  if (s.priority && *s.priority < 0) return std::string("priority 不能为负数");
  // What the strategy names exists; what the stored one already names is taken back as it is (the
  // page sends a whole record back, and a node or set it named may have gone since).
  std::optional<Strategy> before;
  if (!s.id.empty()) before = st.strategy_store->get(s.id);
  auto held = [&](std::optional<std::string> Strategy::*field, const std::optional<std::string>& value) {
    return before && (*before).*field == value;
  };
  references::Known known(st);
  for (std::size_t i = 0; i < s.members.size(); ++i) {
    const auto& m = s.members[i];
    const std::string where = "members[" + std::to_string(i) + "]";
    if (auto q = v::first({v::one_of(where + ".type", m.type, {"exit", "strategy", "special"}),
                           v::non_empty(where + ".ref", m.ref)}))
      return q;
    v::Problem q;
    if (m.type == "exit") q = known.node(where + ".ref", m.ref);
    else if (m.type == "strategy" && m.ref != s.id && m.ref != s.name) q = known.strategy_or_name(where + ".ref", m.ref);
    else if (m.type == "special") q = v::one_of(where + ".ref", m.ref, {"direct", "block"});
    // Looked for in the stored list only when it names nothing: a list of 50,000 stays one pass.
    if (q && !(before && std::find(before->members.begin(), before->members.end(), m) != before->members.end())) return q;
  }
  // A classifier names a rule set by its name or a user rule by its id.
  auto classifier = [&](const std::string& type_field, const std::string& ref_field, const std::string& type,
                        const std::string& ref) -> v::Problem {
    if (auto q = v::one_of(type_field, type, {"rule_set", "user_rule"})) return q;
    return type == "rule_set" ? known.rule_set_name(ref_field, ref) : known.rule(ref_field, ref);
  };
  if (s.classifierType && !held(&Strategy::classifierType, s.classifierType))
    if (auto q = v::one_of("classifierType", *s.classifierType, {"rule_set", "user_rule"})) return q;
  if (s.classifierRef && !s.classifierRef->empty() && !held(&Strategy::classifierRef, s.classifierRef))
    if (auto q = classifier("classifierType", "classifierRef", s.classifierType.value_or("rule_set"), *s.classifierRef))
      return q;
  if (s.classifiers)
    for (std::size_t i = 0; i < s.classifiers->size(); ++i) {
      const Classifier& c = (*s.classifiers)[i];
      const std::string where = "classifiers[" + std::to_string(i) + "].";
      if (auto q = classifier(where + "type", where + "ref", c.type, c.ref))
        if (!(before && before->classifiers &&
              std::find(before->classifiers->begin(), before->classifiers->end(), c) != before->classifiers->end()))
          return q;
    }
  if (s.nodeIds)
    for (std::size_t i = 0; i < s.nodeIds->size(); ++i) {
      const std::string& id = (*s.nodeIds)[i];
      if (auto q = known.node("nodeIds[" + std::to_string(i) + "]", id))
        if (!(before && before->nodeIds && std::find(before->nodeIds->begin(), before->nodeIds->end(), id) != before->nodeIds->end()))
          return q;
    }
  if (s.selectedMemberId && !s.selectedMemberId->empty() && !held(&Strategy::selectedMemberId, s.selectedMemberId))
    if (auto q = known.member("selectedMemberId", *s.selectedMemberId)) return q;
  // A follower names a preset's group or another strategy, by name or by id.
  if (s.target && !s.target->empty() && !held(&Strategy::target, s.target))
    if (auto q = known.member("target", *s.target)) return q;
  // The editor's behaviours and those templates and older versions wrote.
  if (s.behavior && !s.behavior->empty() && !held(&Strategy::behavior, s.behavior))
    if (auto q = v::one_of("behavior", *s.behavior,
                           {"route", "direct", "block", "reject", "selector", "urltest", "smart", "fallback",
                            "load-balance", "chain", "sniff", "hijack-dns", "dns", "modify", "qos", "lifecycle", "inherit"}))
      return q;
  if (s.targetStrategyId && !s.targetStrategyId->empty() && !held(&Strategy::targetStrategyId, s.targetStrategyId))
    if (auto q = known.strategy("targetStrategyId", *s.targetStrategyId)) return q;
  if (s.sourceTemplateId && !s.sourceTemplateId->empty() && !held(&Strategy::sourceTemplateId, s.sourceTemplateId))
    if (auto q = known.template_("sourceTemplateId", *s.sourceTemplateId)) return q;
  if (s.sourceSubscriptionId && !s.sourceSubscriptionId->empty() &&
      !held(&Strategy::sourceSubscriptionId, s.sourceSubscriptionId))
    if (auto q = known.subscription("sourceSubscriptionId", *s.sourceSubscriptionId)) return q;
  return std::nullopt;
}

}  // namespace

void visit_strategies(AppState& st, const StrategyVisit& see) {
  std::vector<Strategy> strategies = st.strategy_store->list();
  const std::vector<OutboundPresetEntry> presets = st.ruleset_store->list_presets();
  const auto index = config::effective::index_strategies(strategies);
  const auto by_name = strategy_engine::presets_by_name(presets);
  // Read in place: a copy of 25,000 nodes would cost more than resolving every strategy over them.
  st.node_store->visit_nodes([&](const std::vector<ProxyNode>& nodes) {
    const auto by_id = strategy_engine::nodes_by_id(nodes);
    std::vector<strategy_engine::StrategyView> views;
    views.reserve(strategies.size());
    for (const auto& s : strategies) views.push_back(strategy_engine::enrich_strategy(s, index, by_id, by_name, strategies));
    see(strategies, nodes, views);
  });
}

util::Result<SavedStrategy> save_strategy(AppHandle* app, AppState& st, Strategy s) {
  if (auto p = strategy_problem(st, s)) return util::err(*p);
  const std::string now = st.now_stamp();
  if (s.id.empty()) s.id = st.ids().uuid();
  if (s.updatedAt.empty()) s.updatedAt = now;
  std::optional<std::string> old_name;
  if (auto before = st.strategy_store->get(s.id)) old_name = before->name;
  if (auto stored = st.strategy_store->get(s.id)) {
    s = merge_with_stored(std::move(s), *stored);
  } else if (s.createdAt.empty()) {
    s.createdAt = now;
  }
  const std::string id = s.id, name = s.name;
  {
    // The strategy and the names that follow its rename land together.
    util::store_file::Batch change(st.data_dir);
    auto stored = st.strategy_store->upsert(std::move(s), &change);
    if (stored.ok() && old_name && !old_name->empty() && *old_name != name)
      if (auto followed = follow_rename(st, id, *old_name, name, change); !followed.ok()) stored = util::err(followed.error());
    if (!stored.ok()) {
      st.reload_stores();
      return util::err(stored.error());
    }
    if (auto c = commit_change(st, change, "strategy " + id); !c.ok()) return util::err(c.error());
  }
  return SavedStrategy{id, connection_control::apply_config_change(app, st)};
}

util::Result<Applied> delete_strategy(AppHandle* app, AppState& st, const std::string& id) {
  auto removed = cascade::delete_strategy(st, id);
  if (!removed.ok()) return util::err(removed.error());
  return Applied{*removed, *removed && connection_control::apply_config_change(app, st)};
}

util::Result<Reordered> reorder_strategies(AppHandle* app, AppState& st, const std::vector<std::string>& ids) {
  Reordered r;
  auto all = st.strategy_store->reorder(ids);
  if (!all.ok()) return util::err(all.error());
  r.ok = *all;
  r.reloaded = r.ok && connection_control::apply_config_change(app, st);
  if (!r.ok) r.stored = st.strategy_store->list().size();
  return r;
}

util::Result<Applied> set_current_strategy(AppHandle* app, AppState& st, const std::string& id,
                                           const std::optional<std::string>& member_id) {
  auto s = st.strategy_store->get(id);
  if (!s) return Applied{};
  if (member_id)
    if (auto p = references::Known(st).member("memberId", *member_id)) return util::err(*p);
  // The strategy is named by its id; generation resolves its members, so a strategy over every node
  // of a large subscription is one id in the settings, not each of its nodes.
  using Settings = settings_store::Settings;
  settings_store::SettingsPatch patch;
  patch.set(&Settings::currentStrategyId, id)
      .set(&Settings::strategyGroup, std::nullopt)
      .set(&Settings::strategyMode, std::nullopt);
  if (!member_id) {
    if (auto saved = st.settings_store->update(patch); !saved.ok()) return util::err("保存设置失败: " + saved.error());
    return Applied{true, connection_control::apply_config_change(app, st)};
  }
  patch.set(&Settings::selectedNodeId, *member_id);
  {
    // The pick and the settings naming it land together.
    util::store_file::Batch change(st.data_dir);
    // The strategy's own group starts on the chosen member.
    auto picked = st.strategy_store->update_all([&](std::vector<Strategy>& list) {
      for (auto& x : list)
        if (x.id == id && x.selectedMemberId != *member_id) {
          x.selectedMemberId = *member_id;
          return true;
        }
      return false;
    }, &change);
    if (!picked.ok()) {
      st.reload_stores();
      return util::err(picked.error());
    }
    if (auto saved = st.settings_store->update(patch, &change); !saved.ok()) {
      st.reload_stores();
      return util::err("保存设置失败: " + saved.error());
    }
    if (auto c = commit_change(st, change, "current strategy " + id); !c.ok()) return util::err("保存设置失败: " + c.error());
  }
  return Applied{true, connection_control::apply_config_change(app, st)};
}

util::Result<bool> set_default_strategy(AppHandle* app, AppState& st, const std::string& mode,
                                        const std::optional<std::string>& member_id) {
  // The member becomes the selected node.
  if (member_id)
    if (auto p = references::Known(st).node("memberId", *member_id)) return util::err(*p);
  using Settings = settings_store::Settings;
  settings_store::SettingsPatch patch;
  patch.set(&Settings::strategyGroup, settings_store::NodeGroup::every_node())
      .set(&Settings::strategyMode, mode)
      .set(&Settings::defaultPresetId, std::nullopt)
      .set(&Settings::currentStrategyId, std::nullopt);
  if (member_id) patch.set(&Settings::selectedNodeId, *member_id);
  if (auto saved = st.settings_store->update(patch); !saved.ok()) return util::err("保存设置失败: " + saved.error());
  return connection_control::apply_config_change(app, st);
}

namespace {

// The strategies and the preset behind a kernel group carry its new member, so the next
// configuration made picks what the kernel now uses.
util::Status record_group_pick(AppState& st, const std::string& group, const std::string& member) {
  auto saved = st.strategy_store->update_all([&](std::vector<Strategy>& list) {
    const std::vector<Strategy> before = list;
    bool any = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (strategy_engine::resolve_group_tag(before[i], before) != group) continue;
      if (list[i].selectedMemberId == member) continue;
      list[i].selectedMemberId = member;
      any = true;
    }
    return any;
  });
  if (!saved.ok()) return util::err(saved.error());
  const std::string now = st.now_stamp();
  auto preset = st.ruleset_store->update_preset_named(group, [&](OutboundPresetEntry& p) {
    if (p.selectedNodeId == member) return;
    p.selectedNodeId = member;
    p.updatedAt = now;
  });
  if (!preset.ok()) return util::err(preset.error());
  return util::Status::success();
}

// Kinds that a pick by hand turns into a manual selector.
bool becomes_selector(const std::string& kind) { return pick_makes_selector(kind); }

struct PickedGroup {
  std::string group;
  std::optional<std::string> target;
  bool became_selector = false;
  // The strategy had classifiers of its own and followed another group: it is a group of its own now.
  bool detached = false;
};

// The strategy whose kernel group a follower's target names, when it has members of its own.
const Strategy* followed_strategy(const Strategy& self, const std::vector<Strategy>& list) {
  if (!self.target || self.target->empty() || !self.members.empty() || self.tag) return nullptr;
  for (const auto& s : list)
    if (s.id != self.id && !s.members.empty() && strategy_engine::resolve_group_tag(s, list) == *self.target) return &s;
  return nullptr;
}

// The pick in the strategies, in one locked step: the strategy itself and every other strategy that
// drives the same kernel group (computed against the list as it was) carry the member.
util::Result<std::optional<PickedGroup>> record_pick(AppState& st, const std::string& id, const std::string& member) {
  std::optional<PickedGroup> picked;
  auto saved = st.strategy_store->update_all([&](std::vector<Strategy>& list) {
    auto self = std::find_if(list.begin(), list.end(), [&](const Strategy& s) { return s.id == id; });
    if (self == list.end()) return false;
    const std::vector<Strategy> before = list;
    // A pick in a traffic group that follows another group (the recommended profile's groups follow
    // "默认节点") is that group's own: it gets the followed group's members and a selector of its
    // own, and the followed group and its other followers keep theirs.
    const bool classifies = self->classifiers && !self->classifiers->empty();
    if (const Strategy* followed = classifies ? followed_strategy(*self, before) : nullptr) {
      self->members = followed->members;
      self->target.reset();
      self->kind = "selector";
      self->selectedMemberId = member;
      picked = PickedGroup{strategy_engine::resolve_group_tag(*self, list), std::nullopt, false, true};
      return true;
    }
    picked = PickedGroup{strategy_engine::resolve_group_tag(*self, before), self->target};
    self->selectedMemberId = member;
    if (becomes_selector(self->kind)) {
      self->kind = "selector";
      picked->became_selector = true;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      Strategy& other = list[i];
      if (&other == &*self || other.id == id) continue;
      if (strategy_engine::resolve_group_tag(before[i], before) != picked->group) continue;
      other.selectedMemberId = member;
    }
    return true;
  });
  if (!saved.ok()) return util::err(saved.error());
  return picked;
}

}  // namespace

util::Status select_proxy(AppHandle* app, AppState& st, const std::string& group, const std::string& member) {
  auto api = app_state::clash_endpoint(st);
  if (!api.ok()) return util::err("Clash API 客户端构建失败: " + api.error());
  if (auto r = clash_api::select_proxy(*api, group, member); !r.ok()) return util::err(r.error());
  std::string value = member;
  for (const auto& n : st.node_store->list_nodes())
    if (n.name == member) {
      value = n.id;
      break;
    }
  // The kernel switched already; a pick the files cannot take is said, not kept.
  if (auto s = st.settings_store->update(settings_store::SettingsPatch().set(&settings_store::Settings::selectedNodeId, value));
      !s.ok())
    return util::err("已切换，但选择未能保存: " + s.error());
  if (auto s = record_group_pick(st, group, value); !s.ok()) return util::err("已切换，但选择未能保存: " + s.error());
  // The kernel has the member already: the re-apply only brings the configuration on record along.
  (void)connection_control::apply_config_change(app, st);
  return {};
}

util::Result<MemberPicked> select_strategy_member(AppHandle* app, AppState& st, const std::string& id,
                                                  const std::string& member_id) {
  const auto before = st.strategy_store->get(id);
  if (!before) return MemberPicked{};
  if (auto p = references::Known(st).member("memberId", member_id)) return util::err(*p);
  // A group the kernel tests and switches by itself would take the pick and go on with its own: the
  // pick is refused rather than answered as if it moved the traffic.
  const StrategyMode mode = parse_strategy_mode(before->kind);
  if ((before->behavior && *before->behavior == "urltest") || (chooses_by_itself(mode) && !pick_makes_selector(before->kind)))
    return util::err("策略「" + before->name + "」按测速自动选择节点，不能手动指定；如需手动选择，请先把它的模式改为手动");
  auto recorded = record_pick(st, id, member_id);
  if (!recorded.ok()) return util::err(recorded.error());
  const auto picked = std::move(*recorded);
  if (!picked) return MemberPicked{};
  auto answer = [&picked](bool reloaded) {
    MemberPicked m;
    m.ok = true;
    m.reloaded = reloaded;
    m.became_selector = picked->became_selector;
    return m;
  };
  if (picked->target && !picked->target->empty()) {
    const std::string now = st.now_stamp();
    auto preset = st.ruleset_store->update_preset_named(*picked->target, [&](OutboundPresetEntry& p) {
      p.mode = "select";
      p.selectedNodeId = member_id;
      p.updatedAt = now;
    });
    if (!preset.ok()) return util::err(preset.error());
  }
  std::optional<std::string> node_name;
  for (const auto& n : st.node_store->list_nodes())
    if (n.id == member_id) {
      node_name = n.name;
      break;
    }
  // Only a node is a selected node; "direct" or a nested group is not. A group of its own keeps its
  // pick to itself: the selected node is what the default group runs.
  if (node_name && !picked->detached)
    if (auto s = st.settings_store->update(settings_store::SettingsPatch().set(&settings_store::Settings::selectedNodeId, member_id));
        !s.ok())
      return util::err(s.error());
  if (st.connection_state() != ConnectionState::connected) return answer(false);
  // The kernel has no selector for it yet (a group of its own now, or an automatic group turned
  // manual): the re-apply makes one that starts on the pick.
  const bool kernel_tests = kernel_group_type(mode) == std::string_view("urltest");
  if (picked->detached || (picked->became_selector && kernel_tests)) {
    const auto outcome = connection_control::reapply(app, st);
    if (outcome == connection_control::ReapplyOutcome::reloaded) return answer(true);
    if (outcome == connection_control::ReapplyOutcome::switched_live || outcome == connection_control::ReapplyOutcome::unchanged) return answer(false);
    return util::err("切换失败: 新配置未能应用，流量仍走原来的节点");
  }

  auto api = app_state::clash_endpoint(st);
  util::Status switched = api.ok() ? clash_api::select_proxy(*api, picked->group, node_name.value_or(member_id))
                                   : util::Status(util::err("Clash API 客户端构建失败: " + api.error()));
  if (switched.ok()) return answer(connection_control::apply_config_change(app, st));
  // A line for developers, not for the application log.
  std::fprintf(stderr, "[select_strategy_member] Clash API 切换失败: %s，回退到 reload\n", switched.error().c_str());
  // The re-apply may still reach the kernel live, through the groups the configuration changed.
  const auto outcome = connection_control::reapply(app, st);
  if (outcome == connection_control::ReapplyOutcome::reloaded) return answer(true);
  if (outcome == connection_control::ReapplyOutcome::switched_live) return answer(false);
  return util::err("切换失败: 内核没有接受这次选择（" + switched.error() + "），流量仍走原来的节点");
}

}  // namespace zephlin::strategy_control
