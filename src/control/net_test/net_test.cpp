#include "control/net_test/net_test.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "core/diagnostics/tcp_latency/tcp_latency.hpp"
#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/traffic/clash_api/clash_api.hpp"
#include "util/bounded.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::net_test {
namespace {
using util::OJson;

OJson text_or_null(const std::optional<ip_geo::IpGeoInfo>& g, const std::string ip_geo::IpGeoInfo::*field) {
  return g ? OJson(*g.*field) : OJson();
}

}  // namespace

std::vector<ProbeResult> probe_nodes_in_threads(AppState& st, const std::vector<ProxyNode>& nodes) {
  std::vector<ProbeResult> out(nodes.size());
  util::for_each_bounded(nodes.size(), kProbesAtOnce, [&](std::size_t i) {
    const ProxyNode& n = nodes[i];
    auto [ok, ms] = tcp_latency::tcp_connect_latency(*st.net, st.clock(), n.server, n.port, kConnectTimeoutMs);
    if (ok) out[i].latency = ms;
    out[i].geo = ip_geo::lookup_ip_geo(st.ip_geo_service(), st.ip_geo_cache, st.clock(), n.server);
    out[i].node = n;
  });
  return out;
}

OJson row_json(const ProbeResult& r, const std::optional<ip_geo::IpInfo>& egress) {
  const bool ok = r.latency.has_value();
  OJson o = OJson::object();
  o["id"] = r.node.id;
  o["name"] = r.node.name;
  o["type"] = r.node.type;
  o["server"] = r.node.server;
  o["port"] = r.node.port;
  o["latency"] = ok ? OJson(*r.latency) : OJson();
  o["entryLatency"] = ok ? OJson(*r.latency) : OJson();
  o["jitter"] = ok ? OJson(0) : OJson();
  o["loss"] = ok ? 0 : 100;
  const auto q = clash_api::quality_of(1, ok ? std::vector<std::uint64_t>{*r.latency} : std::vector<std::uint64_t>{});
  o["quality"] = q.score && std::isfinite(*q.score) ? OJson(*q.score) : OJson();
  o["entryOrg"] = text_or_null(r.geo, &ip_geo::IpGeoInfo::org);
  o["entryIsp"] = text_or_null(r.geo, &ip_geo::IpGeoInfo::isp);
  o["entryCountry"] = text_or_null(r.geo, &ip_geo::IpGeoInfo::country);
  o["entryCountryCode"] = text_or_null(r.geo, &ip_geo::IpGeoInfo::countryCode);
  o["cdn"] = r.geo ? OJson(r.geo->cdn) : OJson();
  o["egress"] = egress ? ip_geo::to_json(*egress) : OJson();
  return o;
}

OJson run_net_test(AppState& st, bool all) {
  std::vector<ProxyNode> nodes = st.node_store->list_nodes();
  if (nodes.size() > (all ? kAllNodes : kFirstNodes)) nodes.resize(all ? kAllNodes : kFirstNodes);
  const auto results = probe_nodes_in_threads(st, nodes);
  const bool connected = st.connection_state() == ConnectionState::connected;
  const auto selected = st.selected_node();
  std::optional<ip_geo::IpInfo> exit;
  if (selected && connected)
    exit = ip_geo::fetch_via_proxy(st.ip_geo_service(), st.settings_store->typed().mixedPort);
  OJson rows = OJson::array();
  std::vector<std::pair<std::string, util::Json>> stored;
  stored.reserve(results.size());
  for (const auto& r : results) {
    const bool mine = selected && r.node.id == *selected;
    OJson row = row_json(r, mine ? exit : std::nullopt);
    stored.emplace_back(net_test_store::net_test_key(r.node.type, r.node.server, r.node.port), util::to_sorted(row));
    rows.push_back(std::move(row));
  }
  st.net_tests->put_many(std::move(stored));
  OJson o = OJson::object();
  o["ok"] = true;
  o["results"] = std::move(rows);
  o["error"] = nullptr;
  return o;
}

OJson get_net_test_cache(AppState& st) {
  OJson tests = OJson::object();
  for (auto& [k, v] : st.net_tests->lock()) tests[k] = OJson::parse(v.dump());
  OJson o = OJson::object();
  o["ok"] = true;
  o["tests"] = std::move(tests);
  return o;
}

}  // namespace zephlin::net_test
