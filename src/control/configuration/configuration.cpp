#include "control/configuration/configuration.hpp"

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>

#include "config/config.hpp"
#include "control/rule_set_folder/rule_set_folder.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/rulesets/ruleset_download/download.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/secret_store/clash_secret.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/ids.hpp"
#include "platform/http_client.hpp"
#include "platform/socket_table.hpp"
#include "util/time_util.hpp"

namespace zephlin::configuration {
namespace {

// The inputs filled from the application state, each store copied under its own lock. The Clash API
// secret comes from the credential store; failing to read or keep it fails the call, since a
// configuration without it would open the kernel's API to every local program.
util::Result<config::ConfigInputs> inputs_from_state(AppState& state) {
  config::ConfigInputs in;
  in.settings = state.settings_store->typed();
  in.service_policies = in.settings.servicePolicies;
  in.nodes = state.node_store->list_nodes();
  in.strategies = state.strategy_store->list();
  in.user_rules = state.rule_store->list_rules();
  in.rule_sets = state.ruleset_store->list_rule_sets();
  in.outbound_presets = state.ruleset_store->list_presets();
  in.active_template = state.template_store->get_active();
  in.data_dir = state.data_dir.string();
  in.rule_set_folder = rule_set_folder::read_rule_set_folder(in);
  if (!state.secrets) return util::err("Clash API 密钥不可用: 凭据存储未就绪");
  auto secret = secret_store::clash_api_secret(*state.secrets, state.ids());
  if (!secret.ok()) return util::err("Clash API 密钥不可用: " + secret.error());
  in.clash_api_secret = std::move(*secret);
  if (state.kernel) in.kernel_tags = state.kernel->build_tags();
  in.machine.now = state.clock().now();
  if (in.settings.lanShare && state.sockets) in.machine.host_addresses = state.sockets->local_addresses();
  // The daemon's ping waits up to 700 ms: privileges are asked about only when they decide something.
  if (state.kernel && config::wants_privilege(in.settings)) {
    in.machine.elevated = state.kernel->is_elevated();
    if (!in.machine.elevated && !in.data_dir.empty())
      in.machine.daemon_answers = state.kernel->daemon().is_alive(in.data_dir);
  }
  return in;
}


// Fetches the GeoSite-CN file in the background, one download at a time: the state's mark is taken here
// and given back when the job ends, however it ends. Nothing waits for it: the file serves the next
// generation.
void start_geosite_download(AppState& st, const config::GeositeDownload& wanted) {
  if (wanted.data_dir.empty() || st.geosite_downloading.exchange(true)) return;
  std::shared_ptr<platform::HttpClient> client = st.http;
  const platform::HostPolicy policy = st.download_policy();
  try {
    st.spawn_background([&st, client, dir = std::filesystem::path(wanted.data_dir), port = wanted.mixed_port, policy] {
      struct GiveBack {
        std::atomic<bool>& mark;
        ~GiveBack() { mark.store(false); }
      } give_back{st.geosite_downloading};
      ruleset_download::download_builtin_geosite(*client, dir, port, ruleset_download::geosite_cn_url(), policy);
    });
  } catch (const std::exception&) {
    // Not started: a later generation tries again.
    st.geosite_downloading.store(false);
  }
}

}  // namespace

namespace {
util::Result<config::GeneratedConfig> generated(AppState& st, Warnings warnings, bool route_only) {
  auto inputs = inputs_from_state(st);
  if (!inputs.ok()) return util::err(inputs.error());
  inputs->route_only = route_only;
  auto made = config::generate(*inputs);
  if (made.geosite_download) start_geosite_download(st, *made.geosite_download);
  if (warnings == Warnings::logged) {
    for (const auto& w : made.warnings) st.kernel->push_log("warn", w);
    st.generation_warnings.set(made.warnings);
  }
  if (made.refusal) return util::err(*made.refusal);
  return made;
}
}  // namespace

util::Result<util::Json> generate_current_config(AppState& st, Warnings warnings) {
  auto made = generated(st, warnings, false);
  if (!made.ok()) return util::err(made.error());
  return made->config.take();
}

util::Result<util::Json> generate_current_route(AppState& st) {
  auto made = generated(st, Warnings::dropped, true);
  if (!made.ok()) return util::err(made.error());
  // Only the route is copied out: the document, thousands of outbounds at scale, is let go whole by
  // the generator's own release, far quicker than the copy a take() would leave to destroy.
  util::Json out = util::Json::object();
  const util::Json& doc = made->config.get();
  if (auto route = doc.find("route"); doc.is_object() && route != doc.end()) out["route"] = *route;
  return out;
}

}  // namespace zephlin::configuration
