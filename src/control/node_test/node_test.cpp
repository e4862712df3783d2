/*
 * Measures nodes by two simultaneous delay samples each, turns the samples into rows and keeps the
 * outcome in the net-test store. While connected, test_nodes sends the nodes the running kernel
 * holds through it and the rest to a kernel of the test's own, with plain TCP connects as the
 * fallback when that one does not start. Rows measured through a kernel are judged as a batch
 * before they are recorded. The entry has to be stored before the exit lookup, because
 * record_net_test only extends an existing entry. test_node_record takes similar paths for a
 * single node but records nothing.
 */
#include "control/node_test/node_test.hpp"

#include "control/node_test/probe_kernel.hpp"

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
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/traffic/clash_api/clash_api.hpp"
#include "core/traffic/insights/statistics.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "util/bounded.hpp"
#include "util/record_define.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::node_test {
namespace {
using namespace std::chrono_literals;
using util::Json;
using util::OJson;

// Goes through the application's shared cache. With no result the entry's location fields are
// stored as null.
std::optional<ip_geo::IpGeoInfo> geo_of(AppState& st, const std::string& host) {
  return ip_geo::lookup_ip_geo(st.ip_geo_service(), st.ip_geo_cache, st.clock(), host);
}

// Runs the jobs chunk by chunk, each chunk's jobs at once, and collects the results in job order; a
// job that throws gives no result and a line on the error stream.
template <class T>
std::vector<T> in_chunks(std::size_t chunk, std::size_t count, const std::function<T(std::size_t)>& job) {
  std::vector<T> out;
  // A chunk is finished before the next one starts: 20 jobs in chunks of 8 run as 0 to 7, 8 to 15
  // and 16 to 19.
  for (std::size_t from = 0; from < count; from += chunk) {
    const std::size_t to = std::min(count, from + chunk);
    // Each job writes only its own slot, so the slots need no lock and the order holds whichever
    // job ends first.
    std::vector<std::optional<T>> got(to - from);
    std::vector<std::string> failed(to - from);
    util::for_each_bounded(to - from, chunk, [&](std::size_t k) {
      // Caught inside the job, so that a failure costs only its own result.
      try {
        got[k] = job(from + k);
      } catch (const std::exception& e) {
        failed[k] = e.what();
      } catch (...) {
        failed[k] = "unknown error";
      }
    });
    for (std::size_t k = 0; k < got.size(); ++k) {
      // A failed job leaves no gap, so the output can be shorter than count. Callers must match
      // results by node id, not by index.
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
  // Both calls share the one sample object, which must therefore bear being called twice at the
  // same time.
  util::for_each_bounded(2, 2, [&](std::size_t i) { got[i] = sample(); });
  return {got[0], got[1]};
}

// The event of a stored entry: the entry as the store keeps it, under its key.
struct NetTestEvent {
  util::JsonValue entry;
  std::string key;
};

const util::rec::Table<NetTestEvent>& record_table(const NetTestEvent*) {
  using R = NetTestEvent;
  static const util::rec::Table<R> t{"NetTestEvent",
                                     {util::rec::required("entry", &R::entry), util::rec::required("key", &R::key)}};
  return t;
}

void emit(AppHandle* app, const std::string& key, const Json& entry) {
  // Without a handle there is nobody to tell; the callers have already stored the entry by then.
  if (!app) return;
  try {
    app->emit(kNetTestEvent, util::rec::write(NetTestEvent{util::JsonValue(entry), key}));
  } catch (...) {
    // A listener that is gone does not stop the test.
  }
}

std::optional<ProxyNode> stored_node(AppState& st, const std::string& id) { return st.node_store->get_node(id); }

}  // namespace

NodeTestRow row_of(const std::string& id, const std::string& name, std::optional<std::uint64_t> first,
                   std::optional<std::uint64_t> second) {
  // Failed samples are left out of the delays while the number sent stays 2, and the loss follows
  // from the difference: 120 ms and a failure give one delay, a latency of 120 and a loss of 50.
  std::vector<std::uint64_t> delays;
  if (first) delays.push_back(*first);
  if (second) delays.push_back(*second);
  const auto q = clash_api::quality_of(2, delays);
  return NodeTestRow{id, name, q.avg_ms, q.jitter_ms, q.loss_pct, q.score, std::nullopt};
}

const util::rec::Table<NodeTestRow>& record_table(const NodeTestRow*) {
  using R = NodeTestRow;
  namespace rec = util::rec;
  // Built in a lambda because the quality field must get its own writer before it is moved into
  // the table.
  static const rec::Table<R> t = [] {
    // A score that is not a finite number is written as none.
    rec::Field<R> quality = rec::optional("quality", &R::quality, true);
    quality.write = [](const R& r, OJson& o, std::string_view k) {
      o[std::string(k)] = r.quality && std::isfinite(*r.quality) ? OJson(*r.quality) : OJson();
    };
    // Emptied along with the new writer, so that no text form made for the plain field bypasses
    // the finite check.
    quality.write_text = {};
    return rec::Table<R>{"NodeTestRow",
                         {rec::required("nodeId", &R::nodeId), rec::required("name", &R::name),
                          rec::optional("latency", &R::latency, true), rec::optional("jitter", &R::jitter, true),
                          rec::optional("loss", &R::loss, true), std::move(quality), rec::optional("error", &R::error),
                          rec::flag("unknown", &R::unknown), rec::optional("proved", &R::proved)}};
  }();
  return t;
}


std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> direct_probe_pair(platform::NetProbe& net,
                                                                                        const util::Clock& clock,
                                                                                        const std::string& server,
                                                                                        std::uint16_t port) {
  return sample_twice([&]() -> std::optional<std::uint64_t> {
    auto [ok, ms] = tcp_latency::tcp_connect_latency(net, clock, server, port, kSampleTimeoutMs);
    // The time of a failed connect is dropped, or it would count as a measured delay.
    if (!ok) return std::nullopt;
    return ms;
  });
}

NodeTestRow test_node_direct(AppState& st, AppHandle* app, const ProxyNode& node) {
  NodeTestRow row = probe_node_direct(st, node);
  // No exit is known at this point; record_net_test is what adds one to a stored entry.
  record_entry_test(st, app, row, geo_of(st, node.server), std::nullopt);
  return row;
}

NodeTestRow probe_node_direct(AppState& st, const ProxyNode& node) {
  auto [first, second] = direct_probe_pair(*st.net, st.clock(), node.server, node.port);
  NodeTestRow row = row_of(node.id, node.name, first, second);
  // A connect proves only that the port is open, so the row claims no more than that, even when
  // the handshake below succeeds.
  if (row.latency) row.proved = kProvedPort;
  // Only the exact words: an upper-case HTTP or a socks5 node is not probed.
  if ((first || second) && (node.type == "http" || node.type == "socks")) {
    // One answered sample of the two is enough to try the handshake.
    auto probed = probe_proxy_port(*st.net, node.type, node.server, node.port, node_store::login_name(node), node.password,
                                   st.public_services.check_host);
    if (!probed.ok()) {
      // The port did answer, so latency and loss stay and only the score drops. Samples of 80 and
      // 90 ms with a refused login give latency 85, loss 0, quality 0 and the error text.
      row.error = probed.error();
      row.quality = 0.0;
    }
  }
  return row;
}

namespace {

// Two delay tests at once through the kernel's outbound `tag`; the row names the node.
NodeTestRow sample_via_kernel(const clash_api::Endpoint& api, const ProxyNode& node, const std::string& tag,
                              std::string_view check_url) {
  auto [a, b] = sample_twice([&] { return clash_api::probe_delay(api, tag, kSampleTimeoutMs, check_url); });
  // The row carries the node's id and not the tag, because judging, recording and sorting all find
  // the node by id.
  NodeTestRow row = row_of(node.id, node.name, a, b);
  if (row.latency) row.proved = kProvedRequest;
  return row;
}

// Protocols whose servers listen on UDP: a TCP connect says nothing about them.
bool over_udp(const std::string& type) {
  // The names are compared exactly, and a type not listed here is treated as TCP.
  return type == "hysteria" || type == "hysteria2" || type == "tuic" || type == "wireguard";
}

// Whether a TCP connect to the node's server works; nothing for a protocol over UDP.
std::optional<bool> server_answers(AppState& st, const ProxyNode& n) {
  if (over_udp(n.type)) return std::nullopt;
  auto [first, second] = direct_probe_pair(*st.net, st.clock(), n.server, n.port);
  // One success of two is enough, so a single lost connect does not mark the server as down.
  return first.has_value() || second.has_value();
}

// Rows of nodes tested through a kernel (the running one or a probe kernel): every node failing is as
// likely the target being out of reach (no internet) as every node being down, and the kernel's
// direct outbound tells which.
void judge_kernel_rows(AppState& st, const clash_api::Endpoint& api, std::vector<NodeTestRow>& rows,
                       const std::map<std::string, const ProxyNode*>& node_of) {
  // One answered row proves the target is within reach, so the silent nodes keep their loss of
  // 100. An empty batch never counts as unanswered.
  const bool none_answered =
      !rows.empty() && std::none_of(rows.begin(), rows.end(), [](const NodeTestRow& r) { return r.latency.has_value(); });
  // The target is asked directly only when no row answered, and once for the whole batch.
  if (!none_answered || target_answers_directly(api, st.public_services.delay_check)) return;
  util::for_each_bounded(rows.size(), kDirectChunk, [&](std::size_t i) {
    // Each job replaces only its own row. node_of must hold the id of every row, since at() throws
    // for one it lacks.
    rows[i] = judge_unreached_target(std::move(rows[i]), server_answers(st, *node_of.at(rows[i].nodeId)));
  });
}

}  // namespace

NodeTestRow test_node_record(AppState& st, const ProxyNode& node) {
  auto probe = ProbeKernel::start(st, {node});
  if (probe.ok()) {
    // k borrows the kernel from probe, which has to outlive the requests made through it.
    ProbeKernel& k = **probe;
    if (!k.running()) {
      NodeTestRow row{node.id, node.name, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      // Only this node was handed in, so the first reason in left_out is taken as its own.
      row.error = k.left_out().empty() ? std::string("内核无法运行该节点") : k.left_out().begin()->second;
      return row;
    }
    NodeTestRow row = sample_via_kernel(k.api(), node, *k.tag_of(node.id), st.public_services.delay_check);
    if (row.latency) return row;
    // Asked only after the node failed. If the target is out of reach directly as well, the
    // failure cannot be blamed on the node's settings.
    if (!target_answers_directly(k.api(), st.public_services.delay_check))
      return judge_unreached_target(std::move(row), server_answers(st, node));
    // An empty optional does not equal false, so a node over UDP gets kNodeCarriedNothing here,
    // and so does a TCP node whose server accepts connections. Only a failed TCP check gives
    // kServerUnreachable.
    row.error = server_answers(st, node) == false ? kServerUnreachable : kNodeCarriedNothing;
    return row;
  }
  std::cerr << "[test_node_record] " << probe.error() << "，改为只测服务器端口\n";
  // With no kernel only a TCP connect is left, which tells nothing about these protocols, so the
  // row gets a reason instead of figures.
  if (over_udp(node.type)) {
    NodeTestRow row{node.id, node.name, std::nullopt, std::nullopt, std::nullopt, std::nullopt, kUdpUntestable};
    return row;
  }
  NodeTestRow row = probe_node_direct(st, node);
  // The draft's own answer: a server that takes no connection is said to, not shown as "—".
  if (!row.latency && !row.error) row.error = kServerUnreachable;
  return row;
}

bool target_answers_directly(const clash_api::Endpoint& api, std::string_view check_url) {
  // A single sample with the same time limit and the same target as the nodes get, so that the two
  // outcomes can be compared.
  return clash_api::probe_delay(api, "direct", kSampleTimeoutMs, check_url).has_value();
}

NodeTestRow judge_unreached_target(NodeTestRow row, std::optional<bool> server_answers) {
  if (row.latency) return row;
  // Only a definite false counts. Such a row keeps its loss of 100, because the server is down
  // whatever the state of the target.
  if (server_answers == false) {
    row.error = kServerUnreachable;
    return row;
  }
  // These figures come from two failed samples and would read as the node's fault, so they are
  // cleared before the row is marked unknown.
  row.loss.reset();
  row.jitter.reset();
  row.quality.reset();
  row.error = kTargetUnreachable;
  row.unknown = true;
  return row;
}

namespace {
// An entry test as the net-test store keeps it: what was not measured or looked up as null.
struct EntryTestEntry {
  std::string id;
  std::string name;
  std::string type;
  std::string server;
  std::uint16_t port = 0;
  std::optional<std::uint64_t> latency;
  std::optional<std::uint64_t> entryLatency;
  std::optional<std::uint64_t> jitter;
  std::optional<std::uint32_t> loss;
  std::optional<double> quality;
  std::optional<std::string> error;
  std::optional<bool> unknown;  // only when the test could not reach its target
  std::optional<std::string> entryOrg;
  std::optional<std::string> entryIsp;
  std::optional<std::string> entryCountry;
  std::optional<std::string> entryCountryCode;
  std::optional<bool> cdn;
  std::optional<util::JsonValue> egress;
  std::string testedAt;
};

const util::rec::Table<EntryTestEntry>& record_table(const EntryTestEntry*) {
  using R = EntryTestEntry;
  namespace r = util::rec;
  // Fields passed true are written as null when empty. "unknown" lacks that mark and is left out
  // instead, so it appears only where the target was out of reach.
  static const r::Table<R> t{
      "EntryTestEntry",
      {r::required("id", &R::id), r::required("name", &R::name), r::required("type", &R::type),
       r::required("server", &R::server), r::required("port", &R::port), r::optional("latency", &R::latency, true),
       r::optional("entryLatency", &R::entryLatency, true), r::optional("jitter", &R::jitter, true),
       r::optional("loss", &R::loss, true), r::optional("quality", &R::quality, true),
       r::optional("error", &R::error, true), r::optional("unknown", &R::unknown),
       r::optional("entryOrg", &R::entryOrg, true), r::optional("entryIsp", &R::entryIsp, true),
       r::optional("entryCountry", &R::entryCountry, true),
       r::optional("entryCountryCode", &R::entryCountryCode, true), r::optional("cdn", &R::cdn, true),
       r::optional("egress", &R::egress, true), r::required("testedAt", &R::testedAt)}};
  return t;
}

// The page reads the exit's address of a stored entry as "ip", not as the lookup's "query".
Json egress_entry(const ip_geo::IpInfo& e) {
  // The values are given by position, so their order must follow the members of insights::IpInfo.
  return util::to_sorted(insights::serialize_ip_info(insights::IpInfo{e.query, e.country, e.countryCode, e.isp, e.org}));
}
}  // namespace

void record_entry_test(AppState& st, AppHandle* app, const NodeTestRow& row, const std::optional<ip_geo::IpGeoInfo>& geo,
                       const std::optional<ip_geo::IpInfo>& egress) {
  // Looked up again at recording time, because the node may have been deleted while its test ran.
  const auto node = stored_node(st, row.nodeId);
  if (!node) return;
  // The key is made of type, server and port without the id, so nodes alike in all three share one
  // entry.
  const std::string key = net_test_store::net_test_key(node->type, node->server, node->port);
  // Reads one text field of the location; without a location all four fields stay empty.
  auto geo_text = [&](const std::string ip_geo::IpGeoInfo::*field) {
    return geo ? std::optional<std::string>(*geo.*field) : std::nullopt;
  };
  EntryTestEntry entry;
  entry.id = row.nodeId;
  entry.name = row.name;
  entry.type = node->type;
  entry.server = node->server;
  entry.port = node->port;
  entry.latency = row.latency;
  // The same figure is kept under both names.
  entry.entryLatency = row.latency;
  entry.jitter = row.jitter;
  entry.loss = row.loss;
  // JSON has no NaN or infinity, so such a score stays empty and is written as null.
  if (row.quality && std::isfinite(*row.quality)) entry.quality = row.quality;
  entry.error = row.error;
  if (row.unknown) entry.unknown = true;
  entry.entryOrg = geo_text(&ip_geo::IpGeoInfo::org);
  entry.entryIsp = geo_text(&ip_geo::IpGeoInfo::isp);
  entry.entryCountry = geo_text(&ip_geo::IpGeoInfo::country);
  entry.entryCountryCode = geo_text(&ip_geo::IpGeoInfo::countryCode);
  if (geo) entry.cdn = geo->cdn;
  if (egress) entry.egress = util::JsonValue(egress_entry(*egress));
  entry.testedAt = st.now_stamp();
  const Json e = util::to_sorted(util::rec::write(entry));
  // Stored before it is announced, so that a listener reading the store on the event finds the
  // entry.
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
  // Indexing a JSON value such as a string or an array by name would throw, so an entry that is
  // not an object goes back as it was.
  if (entry.is_object()) entry["egress"] = egress_entry(egress);
  st.net_tests->put(key, entry);
  // Announced as it was before the store renewed its stamp.
  emit(app, key, entry);
}

namespace {

// The kernel's tags of the outbounds it runs; nothing when it does not say.
std::optional<std::set<std::string>> running_tags(const clash_api::Endpoint& api) {
  auto doc = clash_api::get_proxies(api, 4s);
  // A failed request or an answer of another shape counts as no statement, which differs from an
  // empty set: the caller then assumes the kernel holds every node.
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto proxies = doc->find("proxies");
  if (proxies == doc->end() || !proxies->is_object()) return std::nullopt;
  std::set<std::string> tags;
  for (auto it = proxies->begin(); it != proxies->end(); ++it) tags.insert(it.key());
  return tags;
}

void record_rows(AppState& st, AppHandle* app, const std::vector<NodeTestRow>& rows,
                 const std::map<std::string, const ProxyNode*>& node_of) {
  util::for_each_bounded(rows.size(), kKernelChunk, [&](std::size_t i) {
    // A failed lookup or store write loses the record of that node alone; its row is still
    // returned to the caller.
    try {
      record_entry_test(st, app, rows[i], geo_of(st, node_of.at(rows[i].nodeId)->server), std::nullopt);
    } catch (const std::exception& e) {
      std::cerr << "[test_nodes] recording the test failed: " << e.what() << "\n";
    }
  });
}

// Through a kernel of the test's own; the direct test where none comes up. Nodes it cannot run get
// the reason and no record.
std::vector<NodeTestRow> test_in_probe_kernel(AppState& st, AppHandle* app, const std::vector<const ProxyNode*>& nodes,
                                              const std::map<std::string, const ProxyNode*>& node_of) {
  // The kernel is given node records, while the caller holds only pointers, hence the copies.
  std::vector<ProxyNode> copies;
  copies.reserve(nodes.size());
  for (const ProxyNode* n : nodes) copies.push_back(*n);
  auto probe = ProbeKernel::start(st, copies);
  if (!probe.ok()) {
    std::cerr << "[test_nodes] " << probe.error() << "，改为只测服务器端口\n";
    // test_node_direct records each node itself, so this path returns before the shared recording
    // below.
    return in_chunks<NodeTestRow>(kDirectChunk, nodes.size(),
                                  [&](std::size_t i) { return test_node_direct(st, app, *nodes[i]); });
  }
  ProbeKernel& k = **probe;
  std::vector<const ProxyNode*> runnable;
  std::vector<NodeTestRow> refused;
  for (const ProxyNode* n : nodes) {
    // A tag means the kernel took the node in. The others get the kernel's reason, or a general
    // text when it gave none.
    if (k.tag_of(n->id)) {
      runnable.push_back(n);
      continue;
    }
    NodeTestRow row{n->id, n->name, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto why = k.left_out().find(n->id);
    row.error = why == k.left_out().end() ? std::string("内核无法运行该节点") : why->second;
    refused.push_back(std::move(row));
  }
  auto rows = in_chunks<NodeTestRow>(kKernelChunk, runnable.size(), [&](std::size_t i) {
    return sample_via_kernel(k.api(), *runnable[i], *k.tag_of(runnable[i]->id), st.public_services.delay_check);
  });
  judge_kernel_rows(st, k.api(), rows, node_of);
  record_rows(st, app, rows, node_of);
  // Added last, so that neither the judging nor the recording sees rows for which no test ran.
  for (auto& r : refused) rows.push_back(std::move(r));
  return rows;
}

}  // namespace

std::vector<NodeTestRow> test_nodes(AppState& st, AppHandle* app, const std::vector<std::string>& ids) {
  // A set, so an id given twice is tested once; an id the list does not hold drops out silently.
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::vector<ProxyNode> nodes;
  for (auto& n : st.node_store->list_nodes())
    if (wanted.contains(n.id)) nodes.push_back(std::move(n));
  std::map<std::string, const ProxyNode*> node_of;
  // These pointers, and those in the lists below, point into nodes, which must not grow or be
  // reordered from here on.
  for (const auto& n : nodes) node_of.emplace(n.id, &n);

  std::vector<NodeTestRow> rows;
  std::vector<const ProxyNode*> elsewhere;  // not in the running kernel
  const bool connected = st.connection_state() == ConnectionState::connected;
  std::optional<clash_api::Endpoint> api;
  if (connected) {
    auto ep = app_state::clash_endpoint(st);
    // When no endpoint can be had, the port from the settings is tried instead.
    api = ep.ok() ? *ep : clash_api::Endpoint{st.http.get(), st.settings_store->typed().clashPort, ""};
    // A node the running configuration left out answers 404 there: it is tested elsewhere.
    const auto running = running_tags(*api);
    std::vector<const ProxyNode*> here;
    // The running kernel tags its outbounds by node name, not by id. With nodes A, B and C and
    // tags A and C, B goes elsewhere; when the kernel does not list its tags, all three are tried
    // in it.
    for (const auto& n : nodes) (running && !running->contains(n.name) ? elsewhere : here).push_back(&n);
    rows = in_chunks<NodeTestRow>(kKernelChunk, here.size(), [&](std::size_t i) {
      return sample_via_kernel(*api, *here[i], here[i]->name, st.public_services.delay_check);
    });
    judge_kernel_rows(st, *api, rows, node_of);
    record_rows(st, app, rows, node_of);
  } else {
    for (const auto& n : nodes) elsewhere.push_back(&n);
  }
  if (!elsewhere.empty())
    for (auto& r : test_in_probe_kernel(st, app, elsewhere, node_of)) rows.push_back(std::move(r));

  // In list order.
  std::map<std::string, std::size_t> at;
  // Rows arrive grouped by where they were tested. With B tested elsewhere they come as A, C, B,
  // with positions 0, 2 and 1, and the sort restores A, B, C.
  for (std::size_t i = 0; i < nodes.size(); ++i) at.emplace(nodes[i].id, i);
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const NodeTestRow& a, const NodeTestRow& b) { return at.at(a.nodeId) < at.at(b.nodeId); });

  // The exit is looked up through the local proxy port, which needs the connection; the rows are
  // complete without it.
  if (!connected) return rows;
  const auto selected = st.selected_node();
  if (!selected) return rows;
  const auto mixed = st.settings_store->typed().mixedPort;
  // Traffic through this port shows the exit in use, so the result is credited to the selected
  // node alone.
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

ZEPHLIN_RECORD(zephlin::node_test::NodeTestRow);
