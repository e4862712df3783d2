#include "commands/rulesets/ruleset_commands.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "commands/table/command_table.hpp"
#include "core/rulesets/ruleset_store/text_convert.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/aggregate/cascade/cascade.hpp"
#include "control/connection_control/connection_control.hpp"
#include "control/ruleset_control/ruleset_control.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rulesets/ruleset_store/rule_set_inputs.hpp"
#include "control/ruleset_ops/ruleset_ops.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/settings_store/settings_record.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/rec.hpp"
#include "util/validate.hpp"

namespace zephlin::commands::rulesets {
namespace {
using util::OJson;

OJson ok_result(bool ok) {
  OJson o = OJson::object();
  o["ok"] = ok;
  return o;
}

Answer get_rule_sets(AppState& st) {
  OJson o = OJson::object();
  o["ruleSets"] = util::rec::write(st.ruleset_store->list_rule_sets());
  return o;
}

Answer add_rule_set(AppState& st, AddRuleSetInput input) {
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
  OJson o = OJson::object();
  o["ok"] = true;
  auto stored = st.ruleset_store->upsert_rule_set(std::move(e));
  if (!stored.ok()) return util::err(stored.error());
  o["ruleSet"] = util::rec::write(*stored);
  return o;
}

Answer delete_rule_set(AppState& st, std::string id) {
  auto removed = cascade::delete_rule_set(st, id);
  if (!removed.ok()) return util::err(removed.error());
  if (*removed) return ok_result(true);
  if (auto e = st.ruleset_store->get_rule_set(id); e && e->builtin)
    return refused_answer("内置规则集不能删除: " + id.substr(0, 64));
  return refused_answer(not_found("规则集", id));
}

Answer get_rule_set_content(AppState& st, std::string id) {
  OJson o = OJson::object();
  o["content"] = st.ruleset_store->get_rule_set_content(id).value_or("");
  return o;
}

Answer count_srs_entries(AppState& st, std::string path) { return ruleset_store::count_srs_entries(st.data_dir, path); }

// The blocking commands answer for themselves when their work fails abnormally.
Answer update_rule_set(AppHandle& app, AppState& st, std::string id, UpdateRuleSetInput input) {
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
  if (!st.ruleset_store->get_rule_set(id)) return refused_answer(not_found("规则集", id));
  try {
    auto updated = ruleset_control::update_rule_set(&app, st, id, input);
    if (updated.ok()) return ok_result(true);
    return refused_answer(updated.error());
  } catch (const std::exception& e) {
    st.log.error(std::string("[update_rule_set] ") + e.what());
    return refused_answer("规则集更新失败: " + std::string(e.what()));
  }
}

Answer update_all_rule_sets(AppHandle& app, AppState& st) {
  ruleset_ops::RefreshCounts counts;
  try {
    counts = ruleset_ops::update_all(st);
    if (counts.succeeded > 0) zephlin::connection_control::apply_config_change(&app, st);
  } catch (const std::exception& e) {
    st.log.error(std::string("[update_all_rule_sets] ") + e.what());
    counts = {};
  }
  OJson o = OJson::object();
  o["ok"] = true;
  o["success"] = counts.succeeded;
  o["failed"] = counts.failed;
  return o;
}

Answer restore_builtin_rule_set(AppHandle& app, AppState& st, std::string id) {
  auto e = st.ruleset_store->get_rule_set(id);
  if (!e || !e->builtin) return refused_answer("不是内置规则集: " + id.substr(0, 64));
  try {
    if (ruleset_control::restore_builtin_rule_set(&app, st, id)) return ok_result(true);
  } catch (const std::exception& ex) {
    st.log.error(std::string("[restore_builtin_rule_set] ") + ex.what());
    return refused_answer("恢复内置规则集失败: " + std::string(ex.what()));
  }
  return refused_answer("恢复内置规则集失败: " + id.substr(0, 64));
}

OJson presets_answer(AppState& st, bool with_nodes) {
  OJson def = nullptr;
  if (auto id = st.settings_store->typed().defaultPresetId) def = *id;
  OJson o = OJson::object();
  o["presets"] = util::rec::write(st.ruleset_store->list_presets());
  if (with_nodes) {
    OJson nodes = OJson::array();
    for (const ProxyNode& n : st.node_store->list_nodes()) {
      OJson e = OJson::object();
      e["id"] = n.id;
      e["name"] = n.name;
      e["type"] = n.type;
      e["region"] = n.region ? OJson(*n.region) : OJson(nullptr);
      e["server"] = n.server;
      e["port"] = n.port;
      nodes.push_back(std::move(e));
    }
    o["nodes"] = std::move(nodes);
  }
  o["defaultPresetId"] = std::move(def);
  return o;
}

Answer get_outbound_presets(AppState& st) { return presets_answer(st, true); }
// The same without the node list: the page has the node rows already (get_node_rows).
Answer get_outbound_preset_list(AppState& st) { return presets_answer(st, false); }

Answer upsert_outbound_preset(AppState& st, UpsertPresetInput input) {
  namespace v = util::validate;
  // No id asks for a new one.
  auto p = v::first({input.id ? v::record_id("id", *input.id) : v::Problem{},
                     v::text("name", input.name),
                     strategy_mode_problem("mode", input.mode, true), v::text("selectedNodeId", input.selectedNodeId.value_or(""), v::kIdText),
                     v::text("region", input.region.value_or(""))});
  for (std::size_t i = 0; !p && i < input.nodeIds.size(); ++i)
    p = v::text("nodeIds[" + std::to_string(i) + "]", input.nodeIds[i], v::kIdText);
  if (p) return util::err(*p);
  // Ids the stored preset already holds stay; a new one must name a node.
  std::set<std::string, std::less<>> known;
  if (input.id)
    for (const auto& e : st.ruleset_store->list_presets())
      if (e.id == *input.id) known.insert(e.nodeIds.begin(), e.nodeIds.end());
  st.node_store->visit_nodes([&](const std::vector<ProxyNode>& nodes) {
    for (const ProxyNode& n : nodes) known.insert(n.id);
  });
  for (std::size_t i = 0; i < input.nodeIds.size(); ++i)
    if (!known.contains(input.nodeIds[i]))
      return util::err("nodeIds[" + std::to_string(i) + "] 指向不存在的节点: " + input.nodeIds[i].substr(0, 64));
  if (auto s = ruleset_ops::upsert_outbound_preset(st, input); !s.ok()) return util::err(s.error());
  return ok_result(true);
}

Answer delete_outbound_preset(AppState& st, std::string id) {
  auto removed = ruleset_ops::delete_outbound_preset(st, id);
  if (!removed.ok()) return util::err(removed.error());
  if (!*removed) return refused_answer(not_found("出口预设", id));
  return ok_result(true);
}

Answer auto_region_presets(AppState& st) {
  auto count = ruleset_ops::generate_region_presets(st);
  if (!count.ok()) return util::err(count.error());
  OJson o = OJson::object();
  o["ok"] = true;
  o["count"] = *count;
  return o;
}

Answer apply_default_preset(AppHandle& app, AppState& st, std::string id) {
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
  t.add("get_outbound_preset_list", Mode::inline_call, get_outbound_preset_list, arg::state());
  t.add("upsert_outbound_preset", Mode::inline_call, upsert_outbound_preset, arg::state(),
        arg::named<UpsertPresetInput>("input"));
  t.add("delete_outbound_preset", Mode::inline_call, delete_outbound_preset, arg::state(),
        arg::named<std::string>("id"));
  t.add("auto_region_presets", Mode::inline_call, auto_region_presets, arg::state());
  t.add("apply_default_preset", Mode::inline_call, apply_default_preset, arg::app(), arg::state(),
        arg::named<std::string>("id"));
}

}  // namespace zephlin::commands::rulesets
