/*
 * Gathers what one generation reads from the application's stores into a single value. The Clash
 * API secret comes last and is the one step that returns an error itself, so a failure there
 * discards everything collected before it.
 */
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/secret_store/clash_secret.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/ids.hpp"

namespace zephlin::config {

util::Result<ConfigInputs> inputs_from_state(AppState& state) {
  ConfigInputs in;
  util::Json settings = state.settings_store->get();
  if (settings.is_object()) {
    auto it = settings.find("servicePolicies");
    // An absent servicePolicies key, or one that is not an array, leaves the list empty instead of
    // failing.
    if (it != settings.end() && it->is_array())
      for (const util::Json& p : *it) in.service_policies.emplace_back(p);
  }
  // Moving the settings away has to wait until here, because the loop above still reads the
  // policies out of the same object.
  in.settings = util::JsonValue(std::move(settings));
  in.nodes = state.node_store->list_nodes();
  in.strategies = state.strategy_store->list();
  in.user_rules = state.rule_store->list_rules();
  in.rule_sets = state.ruleset_store->list_rule_sets();
  in.outbound_presets = state.ruleset_store->list_presets();
  in.active_template = state.template_store->get_active();
  in.data_dir = state.data_dir.string();
  if (!state.secrets) return util::err("Clash API 密钥不可用: 凭据存储未就绪");
  auto secret = secret_store::clash_api_secret(*state.secrets, state.ids());
  if (!secret.ok()) return util::err("Clash API 密钥不可用: " + secret.error());
  in.clash_api_secret = std::move(*secret);
  return in;
}

}  // namespace zephlin::config
