#include "control/configuration.hpp"

#include "config/config.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/state/app_state/app_state.hpp"
#include "util/time_util.hpp"

namespace zephlin::control {
namespace {

// What generation asks of the machine, answered by the kernel manager's services.
class MachineServices final : public config::ConfigServices {
 public:
  explicit MachineServices(AppState& st) : st_(st) {}
  bool is_elevated() override { return st_.kernel->is_elevated(); }
  bool daemon_answers(const std::string& data_dir) override { return st_.kernel->daemon().is_alive(data_dir); }
  // No GeoSite downloader is part of this build; generation then leaves that rule set out.
  void start_geosite_download(const std::string&, std::uint16_t) override {}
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
  if (warnings == Warnings::logged)
    for (const auto& w : made.warnings) st.kernel->push_log("warn", w);
  return made.config.get();
}

connection::ConfigGenerator config_generator() {
  return [](AppState& st) { return generate_current_config(st, Warnings::logged); };
}

}  // namespace zephlin::control
