#include "commands/rules/rule_commands.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "commands/rules/rule_analysis_commands.hpp"
#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "control/connection_control/connection_control.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/rules/rules/route_rules.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "util/ids.hpp"
#include "util/text/unicode.hpp"
#include "util/time_util.hpp"
#include "util/validate.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/strategies/strategy_store/strategy.hpp"

namespace zephlin::commands::rules {

void remove_by_service(util::Json& list, const std::string& service) {
  if (!list.is_array()) return;
  util::Json kept = util::Json::array();
  for (auto& e : list) {
    const bool same = e.is_object() && e.contains("service") && e["service"].is_string() &&
                      e["service"].get_ref<const std::string&>() == service;
    if (!same) kept.push_back(std::move(e));
  }
  list = std::move(kept);
}

}  // namespace zephlin::commands::rules

namespace zephlin::commands::rules {
namespace {

using util::OJson;

// Why a rule from the front end cannot be stored. An empty id asks for a new one.
std::optional<std::string> input_problem(const UserRule& rule) {
  if (!rule.id.empty())
    if (auto p = util::validate::file_id("id", rule.id)) return p;
  return zephlin::rules::rule_problem(rule);
}

// What a rule's references may name, read once for a whole list.
struct Known {
  std::set<std::string, std::less<>> outbounds = {"direct", "block", "reject", "proxy", "strategy"};
  std::set<std::string, std::less<>> strategies;
  std::set<std::string, std::less<>> rule_sets;
  std::map<std::string, UserRule, std::less<>> stored;

  explicit Known(AppState& st) {
    for (const Strategy& s : st.strategy_store->list()) {
      strategies.insert(s.id);
      outbounds.insert(s.id);
      outbounds.insert(s.name);
    }
    for (const auto& p : st.ruleset_store->list_presets()) outbounds.insert(p.name);
    st.node_store->visit_nodes([&](const std::vector<ProxyNode>& nodes) {
      for (const ProxyNode& n : nodes) outbounds.insert(n.name);
    });
    for (const auto& e : st.ruleset_store->list_rule_sets()) rule_sets.insert(e.id);
    for (UserRule& r : st.rule_store->list_rules()) stored.emplace(r.id, std::move(r));
  }
};

// A reference the stored rule already holds stays as it is (the set or group it named may be gone
// since, and the rule is then skipped when the configuration is made); a new one must name something.
std::optional<std::string> reference_problem(const UserRule& rule, const Known& k) {
  auto it = k.stored.find(rule.id);
  const UserRule* before = it == k.stored.end() ? nullptr : &it->second;
  auto check = [&](const char* field, const std::optional<std::string>& ref, const std::optional<std::string>* old,
                   const std::set<std::string, std::less<>>& names, const char* what) -> std::optional<std::string> {
    if (!ref || ref->empty() || (old && *old == ref) || names.contains(*ref)) return std::nullopt;
    return std::string(field) + " 指向不存在的" + what + ": " + ref->substr(0, 64);
  };
  if (auto p = check("outbound", rule.outbound, before ? &before->outbound : nullptr, k.outbounds, "出站")) return p;
  if (auto p = check("ruleSetId", rule.ruleSetId, before ? &before->ruleSetId : nullptr, k.rule_sets, "规则集")) return p;
  return check("strategyId", rule.strategyId, before ? &before->strategyId : nullptr, k.strategies, "策略");
}

Answer upsert_rule(AppHandle& app, AppState& st, UserRule rule) {
  if (auto p = input_problem(rule)) return util::err(*p);
  if (auto p = reference_problem(rule, Known(st))) return util::err(*p);
  const std::string now = st.now_stamp();
  if (rule.id.empty()) rule.id = st.ids().uuid();
  if (rule.createdAt.empty()) {
    auto stored = st.rule_store->get_rule(rule.id);
    rule.createdAt = stored && !stored->createdAt.empty() ? stored->createdAt : now;
  }
  rule.updatedAt = now;
  const std::string id = rule.id;
  if (auto stored = st.rule_store->upsert_rule(std::move(rule)); !stored.ok()) return util::err(stored.error());
  return saved_answer(id, zephlin::connection_control::apply_config_change(&app, st));
}

Answer delete_rule(AppHandle& app, AppState& st, std::string id) {
  auto deleted = st.rule_store->delete_rule(id);
  if (!deleted.ok()) return util::err(deleted.error());
  const bool removed = *deleted;
  const bool reloaded = removed && zephlin::connection_control::apply_config_change(&app, st);
  return reload_answer(removed, reloaded, removed ? std::nullopt : std::optional(not_found("规则", id)));
}

Answer update_rules(AppHandle& app, AppState& st, std::vector<UserRule> rules) {
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (auto p = input_problem(rules[i])) return util::err("rules[" + std::to_string(i) + "]: " + *p);
  const Known known(st);
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (auto p = reference_problem(rules[i], known)) return util::err("rules[" + std::to_string(i) + "]: " + *p);
  const std::string now = st.now_stamp();
  for (auto& r : rules) {
    if (r.id.empty()) r.id = st.ids().uuid();
    if (r.createdAt.empty()) r.createdAt = now;
    if (r.updatedAt.empty()) r.updatedAt = now;
  }
  if (auto s = st.rule_store->replace_all(std::move(rules)); !s.ok()) return util::err(s.error());
  return reload_answer(true, zephlin::connection_control::apply_config_change(&app, st));
}

Answer reorder_rules(AppHandle& app, AppState& st, std::vector<std::string> ids) {
  if (auto s = st.rule_store->reorder(ids); !s.ok()) return util::err(s.error());
  return reload_answer(true, zephlin::connection_control::apply_config_change(&app, st));
}

Answer upsert_service_policy(AppState& st, std::string service, std::optional<std::string> strategy_id,
                             std::optional<std::string> mode, std::optional<std::string> country,
                             std::optional<bool> enabled) {
  const std::string name(util::text::trim(service));
  if (name.empty()) return util::err("服务名称不能为空");
  namespace v = util::validate;
  if (auto p = v::first({v::text("service", service), v::text("strategyId", strategy_id.value_or("")),
                         v::text("country", country.value_or("")),
                         mode ? strategy_mode_problem("mode", *mode, true) : v::Problem{}}))
    return util::err(*p);
  if (strategy_id && !strategy_id->empty() && !st.strategy_store->get(*strategy_id))
    return util::err("strategyId 指向不存在的策略: " + strategy_id->substr(0, 64));
  util::Json policy = util::Json::object();
  policy["country"] = country ? util::Json(*country) : util::Json(nullptr);
  policy["enabled"] = enabled.value_or(true);
  policy["id"] = st.ids().id("sp_");
  policy["mode"] = mode.value_or("urltest");
  policy["service"] = name;
  policy["strategyId"] = strategy_id ? util::Json(*strategy_id) : util::Json(nullptr);
  policy["updatedAt"] = st.now_stamp();
  // Read, change and save under the settings lock: a concurrent settings edit is not lost.
  auto saved = st.settings_store->update_with([&](const settings_store::Settings& current) {
    util::Json list = util::Json::array();
    for (const auto& p : current.servicePolicies) list.push_back(p.get());
    commands::rules::remove_by_service(list, name);
    list.push_back(policy);
    std::vector<util::JsonValue> policies(list.begin(), list.end());
    return settings_store::SettingsPatch().set(&settings_store::Settings::servicePolicies, std::move(policies));
  });
  if (!saved.ok()) return util::err(saved.error());
  OJson o = OJson::object();
  o["ok"] = true;
  o["policy"] = util::to_ordered(policy);
  return o;
}

Answer get_service_policies(AppState& st) {
  OJson o = OJson::object();
  o["ok"] = true;
  OJson policies = OJson::array();
  for (const auto& p : st.settings_store->typed().servicePolicies) policies.push_back(util::to_ordered(p.get()));
  o["policies"] = std::move(policies);
  return o;
}

}  // namespace

void register_rule_commands(CommandTable& t) {
  t.add("upsert_rule", Mode::task, upsert_rule, arg::app(), arg::state(), arg::named<UserRule>("rule"));
  t.add("delete_rule", Mode::task, delete_rule, arg::app(), arg::state(), arg::named<std::string>("id"));
  t.add("update_rules", Mode::task, update_rules, arg::app(), arg::state(),
        arg::named<std::vector<UserRule>>("rules"));
  t.add("reorder_rules", Mode::task, reorder_rules, arg::app(), arg::state(),
        arg::named<std::vector<std::string>>("ids"));
  t.add("upsert_service_policy", Mode::inline_call, upsert_service_policy, arg::state(),
        arg::named<std::string>("service"), arg::named<std::optional<std::string>>("strategyId"),
        arg::named<std::optional<std::string>>("mode"), arg::named<std::optional<std::string>>("country"),
        arg::named<std::optional<bool>>("enabled"));
  t.add("get_service_policies", Mode::inline_call, get_service_policies, arg::state());
  register_rule_analysis_commands(t);
}

}  // namespace zephlin::commands::rules
