/*
 * Measures whether the current exit carries traffic. The selected node's name, the route's final
 * outbound and the kernel's proxy list yield the candidates, and the first one that answers a
 * probe becomes the summary. When none does, a direct probe tells a dead exit from a machine that
 * is offline.
 */
#include "control/health.hpp"

#include <nlohmann/json.hpp>

#include "core/diagnostics/health/health.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/state/app_state/clash_endpoint.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::control {

using namespace std::chrono_literals;

util::OJson get_health(AppState& st) {
  auto ep = app_state::clash_endpoint(st);
  const clash_api::Endpoint api = ep.ok() ? *ep : clash_api::Endpoint{st.http.get(), st.settings_store->typed().clashPort, ""};
  const bool running = st.kernel->process_status().running;
  if (st.connection_state() != ConnectionState::connected || !running) return health::summary_json(std::nullopt, std::nullopt);
  std::string selected;
  if (auto id = st.selected_node())
    if (auto node = st.node_store->get_node(*id)) selected = node->name;
  std::string final;
  if (auto config = st.kernel->current_config(); config && config->is_object())
    if (auto route = config->find("route"); route != config->end() && route->is_object())
      if (auto f = route->find("final"); f != route->end() && f->is_string()) final = f->get<std::string>();
  // Stands when the proxy list cannot be read: then the selected node alone is tried.
  std::vector<std::string> candidates{selected};
  if (auto proxies = clash_api::get_proxies(api, 3s); proxies.ok() && proxies->is_object())
    if (auto p = proxies->find("proxies"); p != proxies->end() && p->is_object())
      candidates = health::exit_candidates(*p, selected, final);
  // An empty name is skipped but still uses up one of the two tries: {"", "a", "b"} probes only
  // "a".
  for (std::size_t i = 0; i < candidates.size() && i < 2; ++i) {
    if (candidates[i].empty()) continue;
    const auto probe = clash_api::probe_quality(api, candidates[i], health::kTestTimeoutMs, health::kTests, st.public_services.delay_check);
    if (probe.avg_ms) return health::summary_json(probe, candidates[i]);
  }
  const std::optional<std::string> tag = candidates.empty() ? std::nullopt : std::optional<std::string>(candidates.front());
  // Out of reach directly as well (no internet): that says nothing about the exit.
  if (!clash_api::probe_delay(api, "direct", health::kTestTimeoutMs, st.public_services.delay_check)) {
    util::OJson o = health::summary_json(std::nullopt, tag);
    o["unknown"] = true;
    o["error"] = "测试目标不可达，无法判断出口是否可用";
    return o;
  }
  // The target answers directly but not through the exit, so this is a measured loss of 100 and
  // not an unknown.
  clash_api::QualityProbe lost;
  lost.loss_pct = 100;
  return health::summary_json(lost, tag);
}

}  // namespace zephlin::control
