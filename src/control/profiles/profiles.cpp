/*
 * Captures the routing setup as a snapshot, puts a snapshot back into the stores, and builds the
 * recommended one from built-in tables. Snapshots hold records as JSON values, so capturing writes
 * typed records out and applying reads them back before replacing the live lists. Strategies, rule
 * sets and rules are replaced first and the built-in pool is brought in line with the current
 * nodes last. Functions that write take a batch and pass it to the stores without committing it,
 * which is left to the caller. A reduced form lets two snapshots be compared without their
 * timestamps and cache state.
 */
#include "control/profiles/profiles.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/endpoints/endpoints.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "util/json_member.hpp"
#include "util/time_util.hpp"
#include "util/rec.hpp"

namespace zephlin {

// Keeps the order of names and any repeats, with one classifier for each.
std::vector<Classifier> rule_set_tag_pairs(const std::vector<std::string>& names) {
  std::vector<Classifier> out;
  for (const auto& n : names) out.push_back({"rule_set", n});
  return out;
}

}  // namespace zephlin

namespace zephlin::profiles {
namespace {

using util::Json;

using settings_store::Settings;
// The settings a profile keeps, each under its key (null when unset).
Json captured_settings(const Settings& s) {
  // Builds the same kind of patch that apply_document later hands to update_json, so a captured
  // setting goes back under the key it came from.
  return settings_store::SettingsPatch()
      .set(&Settings::strategyGroup, s.strategyGroup)
      .set(&Settings::strategyMode, s.strategyMode)
      .set(&Settings::currentStrategyId, s.currentStrategyId)
      .set(&Settings::selectedNodeId, s.selectedNodeId)
      .set(&Settings::defaultPresetId, s.defaultPresetId)
      .json();
}

// Members are sorted within each record, while the records keep the order of the list.
template <class T, class ToJson>
std::vector<util::JsonValue> as_values(const std::vector<T>& list, ToJson to_json) {
  std::vector<util::JsonValue> out;
  out.reserve(list.size());
  for (const auto& r : list) out.emplace_back(util::to_sorted(to_json(r)));
  return out;
}

// The way back from as_values: one JSON array that the record reader can take as a typed list.
Json as_array(const std::vector<util::JsonValue>& list) {
  Json a = Json::array();
  for (const auto& v : list) a.push_back(v.get());
  return a;
}

// Copies just the ids during the visit, which spares callers a copy of the full node records.
std::vector<std::string> node_ids(AppState& st) {
  std::vector<std::string> ids;
  st.node_store->visit_nodes([&ids](const std::vector<ProxyNode>& nodes) {
    ids.reserve(nodes.size());
    for (const auto& n : nodes) ids.push_back(n.id);
  });
  return ids;
}

}  // namespace

ProfileSnapshot capture_current(AppState& st) {
  ProfileSnapshot doc;
  // Taken once, so all captured settings come from the same reading of the store.
  const Settings settings = st.settings_store->typed();
  const Json captured = captured_settings(settings);
  for (auto it = captured.begin(); it != captured.end(); ++it) doc.settings.emplace(it.key(), util::JsonValue(*it));
  doc.strategies = as_values(st.strategy_store->list(), &util::rec::write<Strategy>);
  doc.ruleSets = as_values(st.ruleset_store->list_rule_sets(), &util::rec::write<RuleSetEntry>);
  doc.rules = as_values(st.rule_store->list_rules(), &util::rec::write<UserRule>);
  doc.defaultPresetId = st.ruleset_store->default_preset_id();
  doc.savedAt = st.now_stamp();
  return doc;
}

// One failing store does not stop the rest: errors are gathered and the later steps still run. An
// empty result therefore means that no step reported an error, and the caller has to look at it
// before committing the batch.
std::vector<std::string> apply_document(AppState& st, const ProfileSnapshot& doc, util::store_file::Batch* change) {
  std::vector<std::string> errors;
  auto keep = [&](const util::Status& s) {
    if (!s.ok()) errors.push_back(s.error());
  };
  // A list that does not read as its records leaves the live one as it is rather than emptying it.
  if (auto strategies = util::rec::read_value<std::vector<Strategy>>(as_array(doc.strategies)); strategies.ok())
    keep(st.strategy_store->replace_all(std::move(strategies).value(), change));
  if (auto rules = util::rec::read_value<std::vector<UserRule>>(as_array(doc.rules)); rules.ok())
    keep(st.rule_store->replace_all(std::move(rules).value(), change));
  if (auto sets = util::rec::read_value<std::vector<RuleSetEntry>>(as_array(doc.ruleSets)); sets.ok())
    keep(st.ruleset_store->replace_rule_sets(std::move(sets).value(), change));
  // A document without settings, such as the recommended one, skips this patch. Otherwise the
  // patch carries just the keys that the document holds.
  if (!doc.settings.empty()) {
    Json patch = Json::object();
    for (const auto& [k, v] : doc.settings) patch[k] = v.get();
    if (auto merged = st.settings_store->update_json(patch, change); !merged.ok()) errors.push_back(merged.error());
  }
  keep(st.ruleset_store->set_default_preset_id(doc.defaultPresetId, change));
  // Has to come after the strategies are replaced, because the pool in the document lists the
  // nodes of the time it was saved. This drops those that are gone and adds the new ones.
  keep(sync_builtin_pool(st, change));
  return errors;
}

// Two snapshots with the same content give equal results here even if their lists are ordered
// differently or they were saved at different times. Settings are blanked and the default preset
// is not included, so a difference in those alone does not show.
Json comparison_form(const ProfileSnapshot& doc) {
  auto by_id = [](Json list) {
    // Stable, so records with equal ids keep their relative order.
    std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
      auto id = [](const Json& j) { return util::text_member_or(j, "id"); };
      return id(a) < id(b);
    });
    return list;
  };
  Json strategies = by_id(as_array(doc.strategies));
  for (auto& s : strategies) {
    if (!s.is_object()) continue;
    // The pool's members follow the node list through sync_builtin_pool, so adding or removing a
    // node must not make a profile look edited.
    if (s.contains("id") && s["id"] == kPoolId) s["members"] = Json::array();
    s["createdAt"] = "";
    s["updatedAt"] = "";
  }
  Json sets = by_id(as_array(doc.ruleSets));
  for (auto& r : sets) {
    if (!r.is_object()) continue;
    // These fields describe the downloaded copy or the current state of the set, not what was
    // configured. They get one fixed value or are removed, so a refresh does not count as a
    // change.
    r["entries"] = 0;
    r["cached"] = false;
    r.erase("cacheSize");
    r.erase("updatedAt");
    r.erase("lastStatus");
    r["shadowed"] = false;
  }
  return Json{{"rules", by_id(as_array(doc.rules))},
              {"ruleSets", std::move(sets)},
              {"savedAt", ""},
              {"settings", Json::object()},
              {"strategies", std::move(strategies)}};
}

// The names in this table are what the classifiers in builtin_strategies refer to, so a name has
// to be changed in both places.
std::vector<RuleSetEntry> builtin_rule_sets() {
  static const std::pair<const char*, const char*> sets[] = {
      {"zephlin_private", "Zephlin-Private"}, {"zephlin_ads", "Zephlin-Ads"},     {"zephlin_ai", "Zephlin-AI"},
      {"zephlin_streaming", "Zephlin-Streaming"}, {"zephlin_social", "Zephlin-Social"}, {"zephlin_cn", "Zephlin-CN"},
      {"zephlin_gfw", "Zephlin-GFW"}};
  std::vector<RuleSetEntry> out;
  for (const auto& [id, name] : sets) {
    RuleSetEntry e;
    e.id = id;
    e.name = name;
    e.type = "REMOTE";
    std::string file = id;
    // File names use hyphens where ids use underscores: an id ending in "_ads" gives a file ending
    // in "-ads.srs".
    std::replace(file.begin(), file.end(), '_', '-');
    e.url = std::string(endpoints::kZephlinRuleSetBase) + "/" + file + ".srs";
    e.autoUpdate = "24h";
    e.channel = "direct";
    e.format = "binary";
    e.builtin = true;
    out.push_back(std::move(e));
  }
  return out;
}

// Gives one strategy for each row, with the pool first. A null behavior or rule_set leaves that
// field of the strategy at its default.
std::vector<Strategy> builtin_strategies(const std::vector<std::string>& node_ids, const std::string& now) {
  struct Row {
    const char* id;
    const char* name;
    const char* behavior;
    const char* rule_set;
    bool to_pool;
    std::int64_t priority;
    const char* note;
  };
  static const Row rows[] = {
      {kPoolId, "默认节点", nullptr, nullptr, false, 0, "出口池：各分流策略的默认目标，可在网络页内选择具体节点"},
      {"zpl_private", "私有网络直连", "direct", "Zephlin-Private", false, 100, "局域网/内网地址直连"},
      {"zpl_ads", "广告拦截", "block", "Zephlin-Ads", false, 90, "拦截广告与跟踪域名"},
      {"zpl_ai", "AI 服务", "route", "Zephlin-AI", true, 80, "ChatGPT / Claude 等 AI 工具走代理"},
      {"zpl_streaming", "流媒体", "route", "Zephlin-Streaming", true, 80, "Netflix / YouTube 等流媒体走代理"},
      {"zpl_social", "社交通讯", "route", "Zephlin-Social", true, 80, "Telegram / X 等社交平台走代理"},
      {"zpl_cn", "国内直连", "direct", "Zephlin-CN", false, 70, "国内网站直连"},
      {"zpl_gfw", "国外代理", "route", "Zephlin-GFW", true, 60, "被墙名单走代理出口"},
  };
  std::vector<Strategy> out;
  for (const auto& r : rows) {
    Strategy s;
    s.id = r.id;
    s.name = r.name;
    s.kind = "selector";
    // Compares the text; two plain character pointers would be compared by address. With nodes n1
    // and n2 the members are n1, n2 and direct, and with no nodes the pool still has direct to
    // select.
    if (std::string_view(r.id) == kPoolId) {
      for (const auto& id : node_ids) s.members.push_back({"exit", id});
      s.members.push_back({"special", "direct"});
    }
    if (r.behavior) s.behavior = r.behavior;
    if (r.rule_set) s.classifiers = rule_set_tag_pairs({r.rule_set});
    // Refers to the pool by its display name, so this text must stay equal to the name in the
    // pool's row above.
    if (r.to_pool) s.target = "默认节点";
    s.enabled = true;
    s.priority = r.priority;
    s.note = r.note;
    s.sourceSubscriptionName = "Zephlin";
    s.createdAt = s.updatedAt = now;
    out.push_back(std::move(s));
  }
  return out;
}

// Rules, settings, default preset and save time keep their defaults. The pool is filled with the
// nodes present now.
ProfileSnapshot build_recommended(AppState& st) {
  ProfileSnapshot doc;
  doc.ruleSets = as_values(builtin_rule_sets(), &util::rec::write<RuleSetEntry>);
  doc.strategies = as_values(builtin_strategies(node_ids(st), st.now_stamp()), &util::rec::write<Strategy>);
  return doc;
}

// Makes the pool match the node list while keeping the order of what stays. With members a, b,
// direct and nodes a and c, b is dropped and c appended, giving a, direct, c. A second run on that
// result changes nothing.
util::Status sync_builtin_pool(AppState& st, util::store_file::Batch* change) {
  auto pool = st.strategy_store->get(kPoolId);
  // A missing pool is not an error and is not created here.
  if (!pool) return util::Status::success();
  const auto ids = node_ids(st);
  const std::set<std::string> present(ids.begin(), ids.end());
  std::vector<StrategyMember> members;
  // Members that are neither an exit nor special are dropped too, since nothing else passes this
  // test.
  for (const auto& m : pool->members)
    if ((m.type == "exit" && present.count(m.ref)) || m.type == "special") members.push_back(m);
  // Collected after the filtering, so a node already listed is not appended again.
  std::set<std::string> refs;
  for (const auto& m : members) refs.insert(m.ref);
  for (const auto& id : ids)
    if (!refs.count(id)) members.push_back({"exit", id});
  if (std::none_of(members.begin(), members.end(),
                   [](const StrategyMember& m) { return m.type == "special" && m.ref == "direct"; }))
    members.push_back({"special", "direct"});
  // Without a difference nothing is stored, and updatedAt keeps its value.
  if (members == pool->members) return util::Status::success();
  pool->members = std::move(members);
  pool->updatedAt = st.now_stamp();
  if (auto stored = st.strategy_store->upsert(std::move(*pool), change); !stored.ok()) return util::err(stored.error());
  return util::Status::success();
}

// The narrow counterpart of sync_builtin_pool: it takes out the given nodes and adds none, so it
// needs no look at the node list. Special members stay even if their ref equals a removed id.
util::Status drop_from_builtin_pool(AppState& st, const std::set<std::string>& removed, util::store_file::Batch* change) {
  if (removed.empty()) return util::Status::success();
  auto pool = st.strategy_store->get(kPoolId);
  if (!pool) return util::Status::success();
  const auto before = pool->members.size();
  std::erase_if(pool->members, [&](const StrategyMember& m) { return m.type == "exit" && removed.count(m.ref); });
  // Erasing can only shrink the list, so an equal size means no member was hit and there is
  // nothing to store.
  if (pool->members.size() != before)
    if (auto stored = st.strategy_store->upsert(std::move(*pool), change); !stored.ok()) return util::err(stored.error());
  return util::Status::success();
}

}  // namespace zephlin::profiles
