#include "commands/rulesets/ruleset_commands.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "commands/table/command_table.hpp"
#include "commands/table/common_answers.hpp"
#include "commands/table/common_answers_record.hpp"
#include "control/references/references.hpp"
#include "core/rulesets/ruleset_store/text_convert.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/aggregate/cascade/cascade.hpp"
#include "control/connection_control/connection_control.hpp"
#include "control/ruleset_control/ruleset_control.hpp"
#include "control/ruleset_control/ruleset_control_record.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rulesets/ruleset_store/rule_set_inputs.hpp"
#include "core/rulesets/ruleset_store/rule_set_inputs_record.hpp"
#include "control/ruleset_ops/ruleset_ops.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/settings_store/settings_record.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry_record.hpp"
#include "util/record_define.hpp"
#include "util/validate.hpp"

namespace zephlin::commands::rulesets {

// The answers of the rule-set and pool commands.
struct RuleSetList {
  std::vector<RuleSetEntry> ruleSets;
};
struct RuleSetAdded {
  bool ok = true;
  RuleSetEntry ruleSet;
};
struct RuleSetContent {
  std::string content;  // empty when the set has none
};
struct RuleSetsRefreshed {
  bool ok = true;
  std::uint64_t success = 0;
  std::uint64_t failed = 0;
};
// A node as the pool editor lists it.
struct PresetNode {
  std::string id, name, type;
  std::optional<std::string> region;
  std::string server;
  std::uint16_t port = 0;
};
struct PresetList {
  std::vector<OutboundPresetEntry> presets;
  std::optional<std::string> defaultPresetId;
};
struct PresetsWithNodes {
  std::vector<OutboundPresetEntry> presets;
  std::vector<PresetNode> nodes;
  std::optional<std::string> defaultPresetId;
};
struct RegionPresets {
  bool ok = true;
  std::uint64_t count = 0;
};

namespace rec = util::rec;

const rec::Table<RuleSetList>& record_table(const RuleSetList*) {
  static const rec::Table<RuleSetList> t{"RuleSetList", {rec::required("ruleSets", &RuleSetList::ruleSets)}};
  return t;
}
const rec::Table<RuleSetAdded>& record_table(const RuleSetAdded*) {
  using R = RuleSetAdded;
  static const rec::Table<R> t{"RuleSetAdded", {rec::required("ok", &R::ok), rec::required("ruleSet", &R::ruleSet)}};
  return t;
}
const rec::Table<RuleSetContent>& record_table(const RuleSetContent*) {
  static const rec::Table<RuleSetContent> t{"RuleSetContent", {rec::required("content", &RuleSetContent::content)}};
  return t;
}
const rec::Table<RuleSetsRefreshed>& record_table(const RuleSetsRefreshed*) {
  using R = RuleSetsRefreshed;
  static const rec::Table<R> t{"RuleSetsRefreshed", {rec::required("ok", &R::ok), rec::required("success", &R::success),
                                                     rec::required("failed", &R::failed)}};
  return t;
}
const rec::Table<PresetNode>& record_table(const PresetNode*) {
  using R = PresetNode;
  static const rec::Table<R> t{"PresetNode",
                               {rec::required("id", &R::id), rec::required("name", &R::name),
                                rec::required("type", &R::type), rec::required("region", &R::region),
                                rec::required("server", &R::server), rec::required("port", &R::port)}};
  return t;
}
const rec::Table<PresetList>& record_table(const PresetList*) {
  using R = PresetList;
  static const rec::Table<R> t{"PresetList", {rec::required("presets", &R::presets),
                                              rec::required("defaultPresetId", &R::defaultPresetId)}};
  return t;
}
const rec::Table<PresetsWithNodes>& record_table(const PresetsWithNodes*) {
  using R = PresetsWithNodes;
  static const rec::Table<R> t{"PresetsWithNodes",
                               {rec::required("presets", &R::presets), rec::required("nodes", &R::nodes),
                                rec::required("defaultPresetId", &R::defaultPresetId)}};
  return t;
}
const rec::Table<RegionPresets>& record_table(const RegionPresets*) {
  using R = RegionPresets;
  static const rec::Table<R> t{"RegionPresets", {rec::required("ok", &R::ok), rec::required("count", &R::count)}};
  return t;
}

namespace {

util::Result<RuleSetList> get_rule_sets(AppState& st) { return RuleSetList{st.ruleset_store->list_rule_sets()}; }

util::Result<RuleSetAdded> add_rule_set(AppState& st, AddRuleSetInput input) {
  namespace v = util::validate;
  auto p = v::first({v::non_empty("name", input.name), v::one_of("type", input.type, {"REMOTE", "LOCAL"}),
                     v::one_of("autoUpdate", input.autoUpdate, {"off", "6h", "12h", "24h", "daily", "weekly"}),
                     v::one_of("channel", input.channel, {"direct", "proxy"}),
                     input.format ? v::one_of("format", *input.format, {"binary", "source"}) : v::Problem{}});
  if (!p && input.type == "REMOTE") p = input.url ? v::http_url("url", *input.url) : "url 远程规则集需要地址";
  if (!p && input.url && input.type == "LOCAL") p = v::text("url", *input.url, v::kUrlText);
  if (p) return util::err(*p);
  RuleSetEntry e;
  e.id = st.ids().id("rs_");
  e.name = std::move(input.name);
  e.type = std::move(input.type);
  e.url = std::move(input.url);
  e.entries = 0;
  e.autoUpdate = std::move(input.autoUpdate);
  e.channel = std::move(input.channel);
  e.cached = false;
  e.lastStatus = "pending";
  if (auto problem = ruleset_store::url_problem(e)) return util::err(*problem);
  auto stored = st.ruleset_store->upsert_rule_set(std::move(e));
  if (!stored.ok()) return util::err(stored.error());
  return RuleSetAdded{true, std::move(*stored)};
}

util::Result<OkAnswer> delete_rule_set(AppState& st, std::string id) {
  auto removed = cascade::delete_rule_set(st, id);
  if (!removed.ok()) return util::err(removed.error());
  if (*removed) return done();
  if (auto e = st.ruleset_store->get_rule_set(id); e && e->builtin)
    return refused("内置规则集不能删除: " + id.substr(0, 64));
  return refused(not_found("规则集", id));
}

util::Result<RuleSetContent> get_rule_set_content(AppState& st, std::string id) {
  return RuleSetContent{st.ruleset_store->get_rule_set_content(id).value_or("")};
}

util::Result<ruleset_store::SrsCount> count_srs_entries(AppState& st, std::string path) {
  return ruleset_store::count_srs_entries(st.data_dir, path);
}

// The blocking commands answer for themselves when their work fails abnormally.
util::Result<OkAnswer> update_rule_set(AppHandle& app, AppState& st, std::string id, UpdateRuleSetInput input) {
  namespace v = util::validate;
  auto p = v::first({v::text("id", id, v::kIdText),
                     input.autoUpdate ? v::one_of("autoUpdate", *input.autoUpdate,
                                                  {"off", "6h", "12h", "24h", "daily", "weekly"})
                                      : v::Problem{},
                     input.channel ? v::one_of("channel", *input.channel, {"direct", "proxy"}) : v::Problem{},
                     input.content ? v::text("content", *input.content, v::kDocumentText, true) : v::Problem{}});
  if (p) return util::err(*p);
  if (input.content)
    if (auto why = ruleset_store::text_ruleset_problem(*input.content)) return util::err("content " + *why);
  if (!st.ruleset_store->get_rule_set(id)) return refused(not_found("规则集", id));
  try {
    auto updated = ruleset_control::update_rule_set(&app, st, id, input);
    if (updated.ok()) return done();
    return refused(updated.error());
  } catch (const std::exception& e) {
    st.log.error(std::string("[update_rule_set] ") + e.what());
    return refused("规则集更新失败: " + std::string(e.what()));
  }
}

util::Result<RuleSetsRefreshed> update_all_rule_sets(AppHandle& app, AppState& st) {
  ruleset_ops::RefreshCounts counts;
  try {
    counts = ruleset_ops::update_all(st);
    if (counts.succeeded > 0) zephlin::connection_control::apply_config_change(&app, st);
  } catch (const std::exception& e) {
    st.log.error(std::string("[update_all_rule_sets] ") + e.what());
    counts = {};
  }
  return RuleSetsRefreshed{true, counts.succeeded, counts.failed};
}

util::Result<OkAnswer> restore_builtin_rule_set(AppHandle& app, AppState& st, std::string id) {
  auto e = st.ruleset_store->get_rule_set(id);
  if (!e || !e->builtin) return refused("不是内置规则集: " + id.substr(0, 64));
  try {
    if (ruleset_control::restore_builtin_rule_set(&app, st, id)) return done();
  } catch (const std::exception& ex) {
    st.log.error(std::string("[restore_builtin_rule_set] ") + ex.what());
    return refused("恢复内置规则集失败: " + std::string(ex.what()));
  }
  return refused("恢复内置规则集失败: " + id.substr(0, 64));
}

PresetList preset_list(AppState& st) {
  return PresetList{st.ruleset_store->list_presets(), st.settings_store->typed().defaultPresetId};
}

util::Result<PresetsWithNodes> get_outbound_presets(AppState& st) {
  PresetList list = preset_list(st);
  PresetsWithNodes out{std::move(list.presets), {}, std::move(list.defaultPresetId)};
  st.node_store->visit_nodes([&](const std::vector<ProxyNode>& nodes) {
    out.nodes.reserve(nodes.size());
    for (const ProxyNode& n : nodes) out.nodes.push_back(PresetNode{n.id, n.name, n.type, n.region, n.server, n.port});
  });
  return out;
}
// The same without the node list: the page has the node rows already (get_node_rows).
util::Result<PresetList> get_outbound_preset_list(AppState& st) { return preset_list(st); }

util::Result<OkAnswer> upsert_outbound_preset(AppState& st, UpsertPresetInput input) {
  namespace v = util::validate;
  // No id asks for a new one.
  auto p = v::first({input.id ? v::record_id("id", *input.id) : v::Problem{},
                     v::text("name", input.name),
                     strategy_mode_problem("mode", input.mode, true), v::text("selectedNodeId", input.selectedNodeId.value_or(""), v::kIdText),
                     v::text("region", input.region.value_or(""))});
  for (std::size_t i = 0; !p && i < input.nodeIds.size(); ++i)
    p = v::text("nodeIds[" + std::to_string(i) + "]", input.nodeIds[i], v::kIdText);
  if (p) return util::err(*p);
  // What the stored preset already holds stays; a new node id, picked node or region must be one
  // that exists.
  std::optional<OutboundPresetEntry> before;
  if (input.id)
    for (auto& e : st.ruleset_store->list_presets())
      if (e.id == *input.id) before = std::move(e);
  std::set<std::string, std::less<>> held;
  if (before) held.insert(before->nodeIds.begin(), before->nodeIds.end());
  references::Known known(st);
  for (std::size_t i = 0; i < input.nodeIds.size(); ++i)
    if (!held.contains(input.nodeIds[i]))
      if (auto q = known.node("nodeIds[" + std::to_string(i) + "]", input.nodeIds[i])) return util::err(*q);
  if (input.selectedNodeId && !input.selectedNodeId->empty() && (!before || before->selectedNodeId != input.selectedNodeId))
    if (auto q = known.node("selectedNodeId", *input.selectedNodeId)) return util::err(*q);
  if (input.region && (!before || before->region != input.region))
    if (auto q = references::region_word("region", *input.region)) return util::err(*q);
  if (auto s = ruleset_ops::upsert_outbound_preset(st, input); !s.ok()) return util::err(s.error());
  return done();
}

util::Result<OkAnswer> delete_outbound_preset(AppState& st, std::string id) {
  auto removed = ruleset_ops::delete_outbound_preset(st, id);
  if (!removed.ok()) return util::err(removed.error());
  if (!*removed) return refused(not_found("出口预设", id));
  return done();
}

util::Result<RegionPresets> auto_region_presets(AppState& st) {
  auto count = ruleset_ops::generate_region_presets(st);
  if (!count.ok()) return util::err(count.error());
  return RegionPresets{true, *count};
}

util::Result<ruleset_control::DefaultPresetApplied> apply_default_preset(AppHandle& app, AppState& st, std::string id) {
  return ruleset_control::apply_default_preset(&app, st, id);
}

}  // namespace

void register_ruleset_commands(CommandTable& t) {
  t.add("get_rule_sets", Mode::inline_call, get_rule_sets, arg::state());
  t.add("add_rule_set", Mode::inline_call, add_rule_set, arg::state(), arg::named<AddRuleSetInput>("input"));
  t.add("delete_rule_set", Mode::inline_call, delete_rule_set, arg::state(), arg::named<std::string>("id"));
  t.add("get_rule_set_content", Mode::inline_call, get_rule_set_content, arg::state(),
        arg::named<std::string>("id"));
  t.add("count_srs_entries", Mode::inline_call, count_srs_entries, arg::state(), arg::named<std::string>("path"));
  t.add_blocking("update_rule_set", "", update_rule_set, arg::app(), arg::state(), arg::named<std::string>("id"),
                 arg::named<UpdateRuleSetInput>("input"));
  t.add_blocking("update_all_rule_sets", "", update_all_rule_sets, arg::app(), arg::state());
  t.add_blocking("restore_builtin_rule_set", "", restore_builtin_rule_set, arg::app(), arg::state(),
                 arg::named<std::string>("id"));
  t.add("get_outbound_presets", Mode::inline_call, get_outbound_presets, arg::state());
  // A task, as get_node_rows: a pool over every node lists 25,000 ids.
  t.add("get_outbound_preset_list", Mode::task, get_outbound_preset_list, arg::state());
  t.add("upsert_outbound_preset", Mode::inline_call, upsert_outbound_preset, arg::state(),
        arg::named<UpsertPresetInput>("input"));
  t.add("delete_outbound_preset", Mode::inline_call, delete_outbound_preset, arg::state(),
        arg::named<std::string>("id"));
  t.add("auto_region_presets", Mode::inline_call, auto_region_presets, arg::state());
  t.add("apply_default_preset", Mode::inline_call, apply_default_preset, arg::app(), arg::state(),
        arg::named<std::string>("id"));
}

}  // namespace zephlin::commands::rulesets
