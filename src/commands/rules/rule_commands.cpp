#include "commands/rules/rule_commands.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "commands/rules/rule_analysis_commands.hpp"
#include "commands/table/command_table.hpp"
#include "commands/table/common_answers.hpp"
#include "commands/table/common_answers_record.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/aggregate/cascade/cascade.hpp"
#include "control/connection_control/connection_control.hpp"
#include "control/references/references.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/rules/rules/route_rules.hpp"
#include "core/rules/rule_store/user_rule_record.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "util/ids.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"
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

// A service policy as upsert_service_policy stores it in the settings; members in byte order, as the
// settings file holds them.
struct ServicePolicy {
  std::optional<std::string> country;  // null: any country
  bool enabled = true;
  std::string id;
  std::string mode;
  std::string service;
  std::optional<std::string> strategyId;  // null: none chosen
  std::string updatedAt;
};

const util::rec::Table<ServicePolicy>& record_table(const ServicePolicy*) {
  using R = ServicePolicy;
  namespace r = util::rec;
  static const r::Table<R> t{"ServicePolicy",
                             {r::optional("country", &R::country, true), r::required("enabled", &R::enabled),
                              r::required("id", &R::id), r::required("mode", &R::mode),
                              r::required("service", &R::service), r::optional("strategyId", &R::strategyId, true),
                              r::required("updatedAt", &R::updatedAt)}};
  return t;
}

// The service-policy answers. The list is the settings' own entries, passed on as they are stored
// (an entry of another program's making included).
struct ServicePolicySaved {
  bool ok = true;
  ServicePolicy policy;
};
struct ServicePolicies {
  bool ok = true;
  std::vector<util::JsonValue> policies;
};

const util::rec::Table<ServicePolicySaved>& record_table(const ServicePolicySaved*) {
  using R = ServicePolicySaved;
  static const util::rec::Table<R> t{"ServicePolicySaved",
                                     {util::rec::required("ok", &R::ok), util::rec::required("policy", &R::policy)}};
  return t;
}
const util::rec::Table<ServicePolicies>& record_table(const ServicePolicies*) {
  using R = ServicePolicies;
  static const util::rec::Table<R> t{"ServicePolicies",
                                     {util::rec::required("ok", &R::ok), util::rec::required("policies", &R::policies)}};
  return t;
}

// Why a rule from the front end cannot be stored. An empty id asks for a new one.
std::optional<std::string> input_problem(const UserRule& rule) {
  if (!rule.id.empty())
    if (auto p = util::validate::file_id("id", rule.id)) return p;
  return zephlin::rules::rule_problem(rule);
}

// What a rule's references may name, read once for a whole list: outbounds by name here, the
// records named by id through the shared checks.
struct Known {
  std::set<std::string, std::less<>> outbounds = {"direct", "block", "reject", "proxy", "strategy"};
  std::map<std::string, UserRule, std::less<>> stored;
  mutable zephlin::references::Known records;

  explicit Known(AppState& st) : records(st) {
    for (const Strategy& s : st.strategy_store->list()) {
      outbounds.insert(s.id);
      outbounds.insert(s.name);
    }
    for (const auto& p : st.ruleset_store->list_presets()) outbounds.insert(p.name);
    st.node_store->visit_nodes([&](const std::vector<ProxyNode>& nodes) {
      for (const ProxyNode& n : nodes) outbounds.insert(n.name);
    });
    for (UserRule& r : st.rule_store->list_rules()) stored.emplace(r.id, std::move(r));
  }
};

// A reference the stored rule already holds stays as it is (the set or group it named may be gone
// since, and the rule is then skipped when the configuration is made); a new one must name something.
std::optional<std::string> reference_problem(const UserRule& rule, const Known& k) {
  auto it = k.stored.find(rule.id);
  const UserRule* before = it == k.stored.end() ? nullptr : &it->second;
  auto fresh = [&](const std::optional<std::string>& ref, std::optional<std::string> UserRule::*field) {
    return ref && !ref->empty() && !(before && (*before).*field == ref);
  };
  if (fresh(rule.outbound, &UserRule::outbound) && !k.outbounds.contains(*rule.outbound))
    return "outbound 指向不存在的出站: " + rule.outbound->substr(0, 64);
  auto& r = k.records;
  if (fresh(rule.ruleSetId, &UserRule::ruleSetId))
    if (auto p = r.rule_set("ruleSetId", *rule.ruleSetId)) return p;
  if (fresh(rule.sourceTemplateId, &UserRule::sourceTemplateId))
    if (auto p = r.template_("sourceTemplateId", *rule.sourceTemplateId)) return p;
  if (fresh(rule.sourceSubscriptionId, &UserRule::sourceSubscriptionId))
    if (auto p = r.subscription("sourceSubscriptionId", *rule.sourceSubscriptionId)) return p;
  if (fresh(rule.strategyId, &UserRule::strategyId))
    if (auto p = r.strategy("strategyId", *rule.strategyId)) return p;
  return std::nullopt;
}

util::Result<SavedAnswer> upsert_rule(AppHandle& app, AppState& st, UserRule rule) {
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
  return SavedAnswer{true, id, zephlin::connection_control::apply_config_change(&app, st)};
}

util::Result<ReloadAnswer> delete_rule(AppHandle& app, AppState& st, std::string id) {
  auto deleted = cascade::delete_rule(st, id);
  if (!deleted.ok()) return util::err(deleted.error());
  const bool removed = *deleted;
  const bool reloaded = removed && zephlin::connection_control::apply_config_change(&app, st);
  return ReloadAnswer{removed, reloaded, removed ? std::nullopt : std::optional(not_found("规则", id))};
}

util::Result<ReloadAnswer> update_rules(AppHandle& app, AppState& st, std::vector<UserRule> rules) {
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
  return ReloadAnswer{true, zephlin::connection_control::apply_config_change(&app, st)};
}

util::Result<ReloadAnswer> reorder_rules(AppHandle& app, AppState& st, std::vector<std::string> ids) {
  if (auto s = st.rule_store->reorder(ids); !s.ok()) return util::err(s.error());
  return ReloadAnswer{true, zephlin::connection_control::apply_config_change(&app, st)};
}

util::Result<ServicePolicySaved> upsert_service_policy(AppState& st, std::string service, std::optional<std::string> strategy_id,
                             std::optional<std::string> mode, std::optional<std::string> country,
                             std::optional<bool> enabled) {
  const std::string name(util::text::trim(service));
  if (name.empty()) return util::err("服务名称不能为空");
  namespace v = util::validate;
  if (auto p = v::first({v::text("service", service), v::text("strategyId", strategy_id.value_or("")),
                         v::text("country", country.value_or("")),
                         mode ? strategy_mode_problem("mode", *mode, true) : v::Problem{}}))
    return util::err(*p);
  // The service is matched by its name: one the program does not know would route nothing.
  if (auto p = references::service_word("service", name)) return util::err(*p);
  if (strategy_id && !strategy_id->empty())
    if (auto p = references::Known(st).strategy("strategyId", *strategy_id)) return util::err(*p);
  const ServicePolicy policy{std::move(country), enabled.value_or(true), st.ids().id("sp_"),
                             mode.value_or("urltest"), name, std::move(strategy_id), st.now_stamp()};
  util::Json stored = util::to_sorted(util::rec::write(policy));
  // Read, change and save under the settings lock: a concurrent settings edit is not lost.
  auto saved = st.settings_store->update_with([&](const settings_store::Settings& current) {
    util::Json list = util::Json::array();
    for (const auto& p : current.servicePolicies) list.push_back(p.get());
    commands::rules::remove_by_service(list, name);
    list.push_back(stored);
    std::vector<util::JsonValue> policies(list.begin(), list.end());
    return settings_store::SettingsPatch().set(&settings_store::Settings::servicePolicies, std::move(policies));
  });
  if (!saved.ok()) return util::err(saved.error());
  return ServicePolicySaved{true, policy};
}

util::Result<ServicePolicies> get_service_policies(AppState& st) {
  return ServicePolicies{true, st.settings_store->typed().servicePolicies};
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
