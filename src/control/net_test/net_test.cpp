/*
 * Times a TCP connect to each node's server, looks up where that server is and keeps a row for
 * each node probed. A run cuts the node list to its limit, probes it in parallel, fetches the exit
 * at most once, then shapes the rows, which go both into the answer and, in one put, into the
 * net-test store. The cache call reads that store back. The record tables near the end name the
 * JSON fields that rec::write uses for a stored row.
 */
#include "control/net_test/net_test.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "core/diagnostics/tcp_latency/tcp_latency.hpp"
#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/traffic/clash_api/clash_api.hpp"
#include "core/diagnostics/ip_geo/ip_info_record.hpp"
#include "util/bounded.hpp"
#include "util/record_define.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::net_test {
namespace {

// The member pointer lets one helper serve four texts. Null means no location at all; a text that
// is empty in a known location stays an empty string.
std::optional<std::string> text_or_null(const std::optional<ip_geo::IpGeoInfo>& g,
                                        const std::string ip_geo::IpGeoInfo::*field) {
  if (!g) return std::nullopt;
  return *g.*field;
}

}  // namespace

std::vector<ProbeResult> probe_nodes_in_threads(AppState& st, const std::vector<ProxyNode>& nodes) {
  // Sized before the probes start, so each one writes only to its own slot: no lock is needed on
  // the results and they stay in node order.
  std::vector<ProbeResult> out(nodes.size());
  util::for_each_bounded(nodes.size(), kProbesAtOnce, [&](std::size_t i) {
    const ProxyNode& n = nodes[i];
    auto [ok, ms] = tcp_latency::tcp_connect_latency(*st.net, st.clock(), n.server, n.port, kConnectTimeoutMs);
    // On failure the latency stays unset, which is the only sign of it that row_of reads.
    if (ok) out[i].latency = ms;
    // Runs whether or not the connect succeeded, so an unreachable server can still show its
    // location.
    out[i].geo = ip_geo::lookup_ip_geo(st.ip_geo_service(), st.ip_geo_cache, st.clock(), n.server);
    out[i].node = n;
  });
  return out;
}

NetTestRow row_of(const ProbeResult& r, const std::optional<ip_geo::IpInfo>& egress) {
  const bool ok = r.latency.has_value();
  NetTestRow o;
  o.id = r.node.id;
  o.name = r.node.name;
  o.type = r.node.type;
  o.server = r.node.server;
  o.port = r.node.port;
  o.latency = r.latency;
  o.entryLatency = r.latency;
  // A single connect has no spread, hence 0; after a failure the jitter stays null.
  if (ok) o.jitter = 0;
  o.loss = ok ? 0 : 100;
  // One attempt with one sample or none: a connect of 42 ms passes {42}, a failed one passes {}. A
  // score that is not finite is left null, as JSON has no number for it.
  const auto q = clash_api::quality_of(1, ok ? std::vector<std::uint64_t>{*r.latency} : std::vector<std::uint64_t>{});
  if (q.score && std::isfinite(*q.score)) o.quality = q.score;
  o.entryOrg = text_or_null(r.geo, &ip_geo::IpGeoInfo::org);
  o.entryIsp = text_or_null(r.geo, &ip_geo::IpGeoInfo::isp);
  o.entryCountry = text_or_null(r.geo, &ip_geo::IpGeoInfo::country);
  o.entryCountryCode = text_or_null(r.geo, &ip_geo::IpGeoInfo::countryCode);
  if (r.geo) o.cdn = r.geo->cdn;
  o.egress = egress;
  return o;
}

NetTestRun run_net_test(AppState& st, bool all) {
  std::vector<ProxyNode> nodes = st.node_store->list_nodes();
  // With 120 nodes, a plain run keeps the first 40 and a run with all keeps the 120, being under
  // 500.
  if (nodes.size() > (all ? kAllNodes : kFirstNodes)) nodes.resize(all ? kAllNodes : kFirstNodes);
  const auto results = probe_nodes_in_threads(st, nodes);
  const bool connected = st.connection_state() == ConnectionState::connected;
  const auto selected = st.selected_node();
  std::optional<ip_geo::IpInfo> exit;
  // The exit seen through the local proxy belongs to the selected node, so only that node's row
  // receives it below.
  if (selected && connected)
    exit = ip_geo::fetch_via_proxy(st.ip_geo_service(), st.settings_store->typed().mixedPort);
  NetTestRun out;
  std::vector<std::pair<std::string, util::Json>> stored;
  stored.reserve(results.size());
  for (const auto& r : results) {
    const bool mine = selected && r.node.id == *selected;
    NetTestRow row = row_of(r, mine ? exit : std::nullopt);
    // The key is made of type, server and port, not the id, so nodes alike in all three share an
    // entry. The row is written out here, before the next step moves it away.
    stored.emplace_back(net_test_store::net_test_key(r.node.type, r.node.server, r.node.port),
                        util::to_sorted(util::rec::write(row)));
    out.results.push_back(std::move(row));
  }
  st.net_tests->put_many(std::move(stored));
  return out;
}

NetTestCache get_net_test_cache(AppState& st) {
  NetTestCache out;
  // What lock() returns lives until the loop ends, so the entries are copied under it.
  for (auto& [k, v] : st.net_tests->lock()) out.tests[k] = util::JsonValue(v);
  return out;
}

namespace rec = util::rec;
// The unnamed pointer only selects the overload by record type; its value is not read, here or in
// the two below.
const rec::Table<NetTestRow>& record_table(const NetTestRow*) {
  using R = NetTestRow;
  static const rec::Table<R> t{
      "NetTestRow",
      {rec::required("id", &R::id), rec::required("name", &R::name), rec::required("type", &R::type),
       rec::required("server", &R::server), rec::required("port", &R::port), rec::required("latency", &R::latency),
       rec::required("entryLatency", &R::entryLatency), rec::required("jitter", &R::jitter),
       rec::required("loss", &R::loss), rec::required("quality", &R::quality), rec::required("entryOrg", &R::entryOrg),
       rec::required("entryIsp", &R::entryIsp), rec::required("entryCountry", &R::entryCountry),
       rec::required("entryCountryCode", &R::entryCountryCode), rec::required("cdn", &R::cdn),
       rec::required("egress", &R::egress)}};
  return t;
}
const rec::Table<NetTestRun>& record_table(const NetTestRun*) {
  using R = NetTestRun;
  static const rec::Table<R> t{"NetTestRun", {rec::required("ok", &R::ok), rec::required("results", &R::results),
                                              rec::required("error", &R::error)}};
  return t;
}
const rec::Table<NetTestCache>& record_table(const NetTestCache*) {
  using R = NetTestCache;
  static const rec::Table<R> t{"NetTestCache", {rec::required("ok", &R::ok), rec::required("tests", &R::tests)}};
  return t;
}

}  // namespace zephlin::net_test

ZEPHLIN_RECORD(zephlin::net_test::NetTestRow);
ZEPHLIN_RECORD(zephlin::net_test::NetTestRun);
ZEPHLIN_RECORD(zephlin::net_test::NetTestCache);
