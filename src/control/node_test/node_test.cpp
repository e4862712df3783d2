#include "control/node_test/node_test.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <algorithm>
#include <functional>
#include <map>
#include <iostream>
#include <set>

#include "core/diagnostics/tcp_latency/tcp_latency.hpp"
#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/state/services/app_handle.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/traffic/clash_api/clash_api.hpp"
#include "core/state/app_state/clash_endpoint.hpp"
#include "util/bounded.hpp"
#include "util/record_define.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::node_test {
namespace {
using util::Json;
using util::OJson;

Json opt_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }

std::optional<ip_geo::IpGeoInfo> geo_of(AppState& st, const std::string& host) {
  return ip_geo::lookup_ip_geo(st.ip_geo_service(), st.ip_geo_cache, st.clock(), host);
}

// Runs the jobs chunk by chunk, each chunk's jobs at once, and collects the results in job order; a
// job that throws gives no result and a line on the error stream.
template <class T>
std::vector<T> in_chunks(std::size_t chunk, std::size_t count, const std::function<T(std::size_t)>& job) {
  std::vector<T> out;
  for (std::size_t from = 0; from < count; from += chunk) {
    const std::size_t to = std::min(count, from + chunk);
    std::vector<std::optional<T>> got(to - from);
    std::vector<std::string> failed(to - from);
    util::for_each_bounded(to - from, chunk, [&](std::size_t k) {
      try {
        got[k] = job(from + k);
      } catch (const std::exception& e) {
        failed[k] = e.what();
      } catch (...) {
        failed[k] = "unknown error";
      }
    });
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (got[k]) out.push_back(std::move(*got[k]));
      else std::cerr << "[test_nodes] quality test join error: " << failed[k] << "\n";
    }
  }
  return out;
}

// Two samples taken at the same time.
template <class F>
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> sample_twice(const F& sample) {
  std::optional<std::uint64_t> got[2];
  util::for_each_bounded(2, 2, [&](std::size_t i) { got[i] = sample(); });
  return {got[0], got[1]};
}

void emit(AppHandle* app, const std::string& key, const Json& entry) {
  if (!app) return;
  OJson payload = OJson::object();
  payload["entry"] = util::OJson::parse(entry.dump());
  payload["key"] = key;
  try {
    app->emit(kNetTestEvent, payload);
  } catch (...) {
    // A listener that is gone does not stop the test.
  }
}

std::optional<ProxyNode> stored_node(AppState& st, const std::string& id) { return st.node_store->get_node(id); }

}  // namespace

NodeTestRow row_of(const std::string& id, const std::string& name, std::optional<std::uint64_t> first,
                   std::optional<std::uint64_t> second) {
  std::vector<std::uint64_t> delays;
  if (first) delays.push_back(*first);
  if (second) delays.push_back(*second);
  const auto q = clash_api::quality_of(2, delays);
  return NodeTestRow{id, name, q.avg_ms, q.jitter_ms, q.loss_pct, q.score, std::nullopt};
}

const util::rec::Table<NodeTestRow>& record_table(const NodeTestRow*) {
  using R = NodeTestRow;
  namespace rec = util::rec;
  static const rec::Table<R> t = [] {
    // A score that is not a finite number is written as none.
    rec::Field<R> quality = rec::optional("quality", &R::quality, true);
    quality.write = [](const R& r, OJson& o, std::string_view k) {
      o[std::string(k)] = r.quality && std::isfinite(*r.quality) ? OJson(*r.quality) : OJson();
    };
    quality.write_text = {};
    return rec::Table<R>{"NodeTestRow",
                         {rec::required("nodeId", &R::nodeId), rec::required("name", &R::name),
                          rec::optional("latency", &R::latency, true), rec::optional("jitter", &R::jitter, true),
                          rec::optional("loss", &R::loss, true), std::move(quality), rec::optional("error", &R::error),
                          rec::flag("unknown", &R::unknown)}};
  }();
  return t;
}

OJson to_json(const NodeTestRow& r) { return util::rec::write(r); }

std::string rows_json(const std::vector<NodeTestRow>& rows) {
  OJson a = OJson::array();
  for (const auto& r : rows) a.push_back(to_json(r));
  return util::dump_compact(a);
}

std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> direct_probe_pair(platform::NetProbe& net,
                                                                                        const std::string& server,
                                                                                        std::uint16_t port) {
  return sample_twice([&]() -> std::optional<std::uint64_t> {
    auto [ok, ms] = tcp_latency::tcp_connect_latency(net, server, port, kSampleTimeoutMs);
    if (!ok) return std::nullopt;
    return ms;
  });
}

NodeTestRow test_node_direct(AppState& st, AppHandle* app, const ProxyNode& node) {
  NodeTestRow row = probe_node_direct(st, node);
  record_entry_test(st, app, row, geo_of(st, node.server), std::nullopt);
  return row;
}

NodeTestRow test_node_record(AppState& st, const ProxyNode& node) {
  if (node.type == "hysteria" || node.type == "hysteria2" || node.type == "tuic" || node.type == "wireguard") {
    NodeTestRow row{node.id, node.name, std::nullopt, std::nullopt, std::nullopt, std::nullopt, kUdpUntestable};
    return row;
  }
  NodeTestRow row = probe_node_direct(st, node);
  // The draft's own answer: a server that takes no connection is said to, not shown as "—".
  if (!row.latency && !row.error) row.error = kServerUnreachable;
  return row;
}

NodeTestRow probe_node_direct(AppState& st, const ProxyNode& node) {
  auto [first, second] = direct_probe_pair(*st.net, node.server, node.port);
  NodeTestRow row = row_of(node.id, node.name, first, second);
  // Only the exact words: an upper-case HTTP or a socks5 node is not probed.
  if ((first || second) && (node.type == "http" || node.type == "socks")) {
    std::optional<std::string> user;
    if (node.extra && node.extra->get().is_object()) {
      const auto& x = node.extra->get();
      if (auto it = x.find("username"); it != x.end() && it->is_string()) user = it->get<std::string>();
    }
    auto probed = probe_proxy_port(*st.net, node.type, node.server, node.port, user, node.password,
                                   st.public_services.check_host);
    if (!probed.ok()) {
      row.error = probed.error();
      row.quality = 0.0;
    }
  }
  return row;
}

namespace {

NodeTestRow sample_via_kernel(const clash_api::Endpoint& api, const ProxyNode& node, std::string_view check_url) {
  auto [a, b] = sample_twice([&] { return clash_api::probe_delay(api, node.name, kSampleTimeoutMs, check_url); });
  return row_of(node.id, node.name, a, b);
}

// Protocols whose servers listen on UDP: a TCP connect says nothing about them.
bool over_udp(const std::string& type) {
  return type == "hysteria" || type == "hysteria2" || type == "tuic" || type == "wireguard";
}

}  // namespace

NodeTestRow judge_unreached_target(NodeTestRow row, std::optional<bool> server_answers) {
  if (row.latency) return row;
  if (server_answers == false) {
    row.error = kServerUnreachable;
    return row;
  }
  row.loss.reset();
  row.jitter.reset();
  row.quality.reset();
  row.error = kTargetUnreachable;
  row.unknown = true;
  return row;
}

NodeTestRow test_node_via_kernel(AppState& st, AppHandle* app, const clash_api::Endpoint& api, const ProxyNode& node) {
  NodeTestRow row = sample_via_kernel(api, node, st.public_services.delay_check);
  record_entry_test(st, app, row, geo_of(st, node.server), std::nullopt);
  return row;
}

void record_entry_test(AppState& st, AppHandle* app, const NodeTestRow& row, const std::optional<ip_geo::IpGeoInfo>& geo,
                       const std::optional<ip_geo::IpInfo>& egress) {
  const auto node = stored_node(st, row.nodeId);
  if (!node) return;
  const std::string key = net_test_store::net_test_key(node->type, node->server, node->port);
  auto geo_text = [&](const std::string ip_geo::IpGeoInfo::*field) { return geo ? Json(*geo.*field) : Json(); };
  Json e = Json::object();
  e["id"] = row.nodeId;
  e["name"] = row.name;
  e["type"] = node->type;
  e["server"] = node->server;
  e["port"] = node->port;
  e["latency"] = opt_json(row.latency);
  e["entryLatency"] = opt_json(row.latency);
  e["jitter"] = opt_json(row.jitter);
  e["loss"] = row.loss ? Json(*row.loss) : Json();
  e["quality"] = row.quality && std::isfinite(*row.quality) ? Json(*row.quality) : Json();
  e["error"] = row.error ? Json(*row.error) : Json();
  if (row.unknown) e["unknown"] = true;
  e["entryOrg"] = geo_text(&ip_geo::IpGeoInfo::org);
  e["entryIsp"] = geo_text(&ip_geo::IpGeoInfo::isp);
  e["entryCountry"] = geo_text(&ip_geo::IpGeoInfo::country);
  e["entryCountryCode"] = geo_text(&ip_geo::IpGeoInfo::countryCode);
  e["cdn"] = geo ? Json(geo->cdn) : Json();
  e["egress"] = egress ? util::to_sorted(ip_geo::to_json(*egress)) : Json();
  e["testedAt"] = st.now_stamp();
  st.net_tests->put(key, e);
  emit(app, key, e);
}

void record_net_test(AppState& st, AppHandle* app, const NodeTestRow& row, const ip_geo::IpInfo& egress) {
  const auto node = stored_node(st, row.nodeId);
  if (!node) return;
  const std::string key = net_test_store::net_test_key(node->type, node->server, node->port);
  auto copy = st.net_tests->lock();
  auto it = copy.find(key);
  if (it == copy.end()) return;
  Json entry = it->second;
  if (entry.is_object()) entry["egress"] = util::to_sorted(ip_geo::to_json(egress));
  st.net_tests->put(key, entry);
  // Announced as it was before the store renewed its stamp.
  emit(app, key, entry);
}

std::vector<NodeTestRow> test_nodes(AppState& st, AppHandle* app, const std::vector<std::string>& ids) {
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::vector<ProxyNode> nodes;
  for (auto& n : st.node_store->list_nodes())
    if (wanted.contains(n.id)) nodes.push_back(std::move(n));
  if (st.connection_state() != ConnectionState::connected) {
    return in_chunks<NodeTestRow>(kDirectChunk, nodes.size(),
                                  [&](std::size_t i) { return test_node_direct(st, app, nodes[i]); });
  }
  auto ep = app_state::clash_endpoint(st);
  clash_api::Endpoint api = ep.ok() ? *ep : clash_api::Endpoint{st.http.get(), st.settings_store->typed().clashPort, ""};
  auto rows = in_chunks<NodeTestRow>(kKernelChunk, nodes.size(),
                                     [&](std::size_t i) { return sample_via_kernel(api, nodes[i], st.public_services.delay_check); });
  // Every node failing is as likely the target being out of reach (no internet) as every node
  // being down: the kernel's direct outbound tells which.
  const bool none_answered =
      !rows.empty() && std::none_of(rows.begin(), rows.end(), [](const NodeTestRow& r) { return r.latency.has_value(); });
  std::map<std::string, const ProxyNode*> node_of;
  for (const auto& n : nodes) node_of.emplace(n.id, &n);
  if (none_answered && !clash_api::probe_delay(api, "direct", kSampleTimeoutMs, st.public_services.delay_check)) {
    util::for_each_bounded(rows.size(), kDirectChunk, [&](std::size_t i) {
      const ProxyNode& n = *node_of.at(rows[i].nodeId);
      std::optional<bool> answers;
      if (!over_udp(n.type)) {
        auto [first, second] = direct_probe_pair(*st.net, n.server, n.port);
        answers = first.has_value() || second.has_value();
      }
      rows[i] = judge_unreached_target(std::move(rows[i]), answers);
    });
  }
  util::for_each_bounded(rows.size(), kKernelChunk, [&](std::size_t i) {
    try {
      record_entry_test(st, app, rows[i], geo_of(st, node_of.at(rows[i].nodeId)->server), std::nullopt);
    } catch (const std::exception& e) {
      std::cerr << "[test_nodes] recording the test failed: " << e.what() << "\n";
    }
  });
  const auto selected = st.selected_node();
  if (!selected) return rows;
  const auto mixed = st.settings_store->typed().mixedPort;
  const auto exit = ip_geo::fetch_via_proxy(st.ip_geo_service(), mixed);
  if (!exit) return rows;
  for (const auto& r : rows)
    if (r.nodeId == *selected) {
      record_net_test(st, app, r, *exit);
      break;
    }
  return rows;
}

}  // namespace zephlin::node_test
