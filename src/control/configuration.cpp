#include "control/configuration.hpp"

#include <exception>
#include <filesystem>
#include <memory>

#include "config/config.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/rulesets/ruleset_download/download.hpp"
#include "core/state/app_state/app_state.hpp"
#include "platform/http_client.hpp"
#include "util/time_util.hpp"

namespace zephlin::control {
namespace {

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
  auto inputs = config::inputs_from_state(st);
  if (!inputs.ok()) return util::err(inputs.error());
  MachineServices services(st);
  auto made = config::generate(*inputs, services);
  if (warnings == Warnings::logged) {
    for (const auto& w : made.warnings) st.kernel->push_log("warn", w);
    st.generation_warnings.set(made.warnings);
  }
  return made.config.take();
}

connection::ConfigGenerator config_generator() {
  return [](AppState& st) { return generate_current_config(st, Warnings::logged); };
}

}  // namespace zephlin::control
