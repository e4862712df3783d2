#include "control/health_report/health_report.hpp"

#include <nlohmann/json.hpp>

#include "core/diagnostics/health/health.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "core/state/settings_store/settings.hpp"
#include "util/json_member.hpp"

namespace zephlin::health_report {

using namespace std::chrono_literals;

namespace {

// The kernel's entries for the selected node, the route's final outbound and what that uses now: the
// first two exits tried come from these alone whenever two of them exist. Otherwise (or where the
// kernel cannot be asked one by one) the whole list, whose parse at 25,000 proxies costs far more.
std::optional<util::Json> exit_entries(const clash_api::Endpoint& api, const std::string& selected, const std::string& final) {
  util::Json some = util::Json::object();
  auto add = [&](const std::string& name) {
    if (name.empty() || some.contains(name)) return;
    if (auto entry = clash_api::get_proxy(api, name, 3s); entry.ok() && entry->is_object()) some[name] = std::move(*entry);
  };
  add(selected);
  add(final);
  std::string now;
  if (auto f = some.find(final); f != some.end()) now = util::text_member_or(*f, "now");
  add(now);
  const std::size_t head = (some.contains(selected) ? 1 : 0) + (some.contains(final) ? 1 : 0) + (!now.empty() && some.contains(now) ? 1 : 0);
  if (head >= 2) return some;
  auto proxies = clash_api::get_proxies(api, 3s);
  if (!proxies.ok() || !proxies->is_object()) return std::nullopt;
  auto p = proxies->find("proxies");
  if (p == proxies->end() || !p->is_object()) return std::nullopt;
  return std::move(*p);
}

}  // namespace

util::OJson get_health(AppState& st) {
  auto ep = app_state::clash_endpoint(st);
  const clash_api::Endpoint api = ep.ok() ? *ep : clash_api::Endpoint{st.http.get(), st.settings_store->typed().clashPort, ""};
  const bool running = st.kernel->process_status().running;
  if (st.connection_state() != ConnectionState::connected || !running) return health::summary_json(std::nullopt, std::nullopt);
  std::string selected;
  if (auto id = st.selected_node())
    if (auto node = st.node_store->get_node(*id)) selected = node->name;
  std::string final;
  if (auto config = st.kernel->running_config(); config && (*config)->is_object())
    if (auto route = (*config)->find("route"); route != (*config)->end() && route->is_object())
      if (auto f = route->find("final"); f != route->end() && f->is_string()) final = f->get<std::string>();
  std::vector<std::string> candidates{selected};
  if (auto proxies = exit_entries(api, selected, final)) candidates = health::exit_candidates(*proxies, selected, final);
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
  clash_api::QualityProbe lost;
  lost.loss_pct = 100;
  return health::summary_json(lost, tag);
}

}  // namespace zephlin::health_report
