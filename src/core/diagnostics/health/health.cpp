#include "core/diagnostics/health/health.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/traffic/clash_api/state_endpoint.hpp"
#include "core/state/settings_store/settings.hpp"
#include "util/json_member.hpp"

namespace zephlin::health {
namespace {
using util::Json;
using util::OJson;
using namespace std::chrono_literals;

// The entry's "now" when it names another entry, then the entry itself.
void add_with_now(std::vector<std::string>& out, const Json& proxies, const std::string& key) {
  const std::string now = util::text_member_or(proxies[key], "now");
  if (!now.empty() && proxies.contains(now)) out.push_back(now);
  out.push_back(key);
}

}  // namespace

std::vector<std::string> exit_candidates(const Json& proxies, const std::string& selected, const std::string& final) {
  std::vector<std::string> out;
  if (!proxies.is_object()) return out;
  if (!selected.empty() && proxies.contains(selected)) out.push_back(selected);
  if (!final.empty() && proxies.contains(final)) add_with_now(out, proxies, final);
  // nlohmann's objects iterate in byte order of their keys.
  // "GLOBAL" is the API's own entry, no outbound: its delay test answers 404.
  for (const auto& [key, p] : proxies.items()) {
    if (key == "GLOBAL") continue;
    const std::string t = util::text_member_or(p, "type");
    if (t == "Selector" || t == "URLTest" || t == "Fallback" || t == "LoadBalance") {
      add_with_now(out, proxies, key);
      break;
    }
  }
  for (const auto& [key, p] : proxies.items()) {
    if (key == "GLOBAL") continue;
    const std::string t = util::text_member_or(p, "type");
    if (t != "DNS" && t != "Block" && t != "Direct" && t != "Reject" && t != "Compatible") {
      out.push_back(key);
      break;
    }
  }
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

OJson summary_json(const std::optional<clash_api::QualityProbe>& probe, const std::optional<std::string>& tag) {
  OJson o = OJson::object();
  o["ok"] = true;
  auto num = [](const std::optional<std::uint64_t>& v) { return v ? OJson(*v) : OJson(); };
  o["latency"] = probe ? num(probe->avg_ms) : OJson();
  o["jitter"] = probe ? num(probe->jitter_ms) : OJson();
  if (probe && probe->loss_pct) {
    o["loss"] = *probe->loss_pct;
    o["availability"] = 100 - std::min<std::uint32_t>(*probe->loss_pct, 100);
  } else {
    o["loss"] = nullptr;
    o["availability"] = nullptr;
  }
  o["tag"] = tag ? OJson(*tag) : OJson();
  return o;
}

OJson get_health(AppState& st) {
  auto ep = clash_api::endpoint_for(st);
  const clash_api::Endpoint api = ep.ok() ? *ep : clash_api::Endpoint{st.http.get(), st.settings_store->typed().clashPort, ""};
  const bool running = st.kernel->process_status().running;
  if (st.connection_state() != ConnectionState::connected || !running) return summary_json(std::nullopt, std::nullopt);
  std::string selected;
  if (auto id = st.selected_node())
    if (auto node = st.node_store->get_node(*id)) selected = node->name;
  std::string final;
  if (auto config = st.kernel->current_config(); config && config->is_object())
    if (auto route = config->find("route"); route != config->end()) final = util::text_member_or(*route, "final");
  std::vector<std::string> candidates{selected};
  if (auto proxies = clash_api::get_proxies(api, 3s); proxies.ok() && proxies->is_object())
    if (auto p = proxies->find("proxies"); p != proxies->end() && p->is_object())
      candidates = exit_candidates(*p, selected, final);
  for (std::size_t i = 0; i < candidates.size() && i < 2; ++i) {
    if (candidates[i].empty()) continue;
    const auto probe = clash_api::probe_quality(api, candidates[i], kTestTimeoutMs, kTests, st.public_services.delay_check);
    if (probe.avg_ms) return summary_json(probe, candidates[i]);
  }
  const std::optional<std::string> tag = candidates.empty() ? std::nullopt : std::optional<std::string>(candidates.front());
  // Out of reach directly as well (no internet): that says nothing about the exit.
  if (!clash_api::probe_delay(api, "direct", kTestTimeoutMs, st.public_services.delay_check)) {
    OJson o = summary_json(std::nullopt, tag);
    o["unknown"] = true;
    o["error"] = "测试目标不可达，无法判断出口是否可用";
    return o;
  }
  clash_api::QualityProbe lost;
  lost.loss_pct = 100;
  return summary_json(lost, tag);
}

}  // namespace zephlin::health
