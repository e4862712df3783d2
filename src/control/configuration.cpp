#include "control/configuration.hpp"

#include <exception>
#include <filesystem>
#include <memory>

#include "config/config.hpp"
#include "control/rule_set_folder.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/rulesets/ruleset_download/download.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/secret_store/clash_secret.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/ids.hpp"
#include "platform/http_client.hpp"
#include "util/time_util.hpp"

namespace zephlin::control {
namespace {

// The inputs filled from the application state, each store copied under its own lock. The Clash API
// secret comes from the credential store; failing to read or keep it fails the call, since a
// configuration without it would open the kernel's API to every local program.
util::Result<config::ConfigInputs> inputs_from_state(AppState& state) {
  config::ConfigInputs in;
  in.settings = state.settings_store->typed();
  for (const util::Json& p : *in.settings.servicePolicies) in.service_policies.emplace_back(p);
  in.nodes = state.node_store->list_nodes();
  in.strategies = state.strategy_store->list();
  in.user_rules = state.rule_store->list_rules();
  in.rule_sets = state.ruleset_store->list_rule_sets();
  in.outbound_presets = state.ruleset_store->list_presets();
  in.active_template = state.template_store->get_active();
  in.data_dir = state.data_dir.string();
  in.rule_set_folder = read_rule_set_folder(in);
  if (!state.secrets) return util::err("Clash API 密钥不可用: 凭据存储未就绪");
  auto secret = secret_store::clash_api_secret(*state.secrets, state.ids());
  if (!secret.ok()) return util::err("Clash API 密钥不可用: " + secret.error());
  in.clash_api_secret = std::move(*secret);
  if (state.kernel) in.kernel_tags = state.kernel->build_tags();
  return in;
}


// What generation asks of the machine, answered by the kernel manager's services.
class MachineServices final : public config::ConfigServices {
 public:
  explicit MachineServices(AppState& st) : st_(st) {}
  bool is_elevated() override { return st_.kernel->is_elevated(); }
  bool daemon_answers(const std::string& data_dir) override { return st_.kernel->daemon().is_alive(data_dir); }
  // One download at a time, in the background; it clears the flag when it ends. Generation does not
  // wait for it: the file serves the next generation.
  void start_geosite_download(const std::string& data_dir, std::uint16_t mixed_port) override {
    if (data_dir.empty() || ruleset_download::geosite_download_running.exchange(true)) return;
    std::shared_ptr<platform::HttpClient> client = st_.http;
    const platform::HostPolicy policy = st_.download_policy();
    try {
      st_.spawn_background([client, dir = std::filesystem::path(data_dir), mixed_port, policy] {
        ruleset_download::download_builtin_geosite(*client, dir, mixed_port, ruleset_download::geosite_cn_url(), policy);
      });
    } catch (const std::exception&) {
      // Not started: a later generation tries again.
      ruleset_download::geosite_download_running.store(false);
    }
  }
  std::chrono::system_clock::time_point now() override { return st_.clock().now(); }

 private:
  AppState& st_;
};

}  // namespace

util::Result<util::Json> generate_current_config(AppState& st, Warnings warnings) {
  auto inputs = inputs_from_state(st);
  if (!inputs.ok()) return util::err(inputs.error());
  MachineServices services(st);
  auto made = config::generate(*inputs, services);
  if (warnings == Warnings::logged) {
    for (const auto& w : made.warnings) st.kernel->push_log("warn", w);
    st.generation_warnings.set(made.warnings);
  }
  if (made.refusal) return util::err(*made.refusal);
  return made.config.take();
}

}  // namespace zephlin::control
