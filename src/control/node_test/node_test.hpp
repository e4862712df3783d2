#pragma once
// The node quality test: two delay samples per node, through the running kernel while connected
// and as plain TCP connects to the node's server otherwise, the handshake of HTTP and SOCKS nodes,
// the server's location, and the entry each node leaves in the net-test store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics/ip_geo/ip_geo.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
class AppHandle;
struct ProxyNode;
namespace platform {
class NetProbe;
}
namespace clash_api {
struct Endpoint;
}
}  // namespace zephlin

namespace zephlin::node_test {

inline constexpr std::size_t kKernelChunk = 16;
inline constexpr std::size_t kDirectChunk = 8;
inline constexpr std::uint64_t kSampleTimeoutMs = 3000;
inline constexpr const char* kNetTestEvent = "zephlin://net-test";
// A delay test that reached neither its target through the node nor directly: no verdict on the node.
inline constexpr const char* kTargetUnreachable = "测试目标不可达，无法判断节点是否可用";
inline constexpr const char* kServerUnreachable = "节点服务器无法连接";
inline constexpr const char* kUdpUntestable = "该协议基于 UDP，保存前无法测试连通性";
// A request through the node reached nothing while the test target answers directly.
inline constexpr const char* kNodeCarriedNothing = "测试请求未能经节点送达（地址、端口、密码或协议参数有误）";
// What a row's figures rest on: a request carried through the node, or only its server's port reached.
inline constexpr const char* kProvedRequest = "request";
inline constexpr const char* kProvedPort = "port";

struct NodeTestRow {
  std::string nodeId;
  std::string name;
  std::optional<std::uint64_t> latency;
  std::optional<std::uint64_t> jitter;
  std::optional<std::uint32_t> loss;
  std::optional<double> quality;
  std::optional<std::string> error;
  // The test could not reach its target: neither latency nor loss says anything about the node.
  bool unknown = false;
  // kProvedRequest or kProvedPort when the node answered; nothing otherwise.
  std::optional<std::string> proved;
  bool operator==(const NodeTestRow&) const = default;
};

// The row of two samples (present when the sample succeeded): mean latency, jitter of two, loss
// 0/50/100 and the quality score; no error.
NodeTestRow row_of(const std::string& id, const std::string& name, std::optional<std::uint64_t> first,
                   std::optional<std::uint64_t> second);
// A row is written as {"nodeId", "name", "latency", "jitter", "loss", "quality"[, "error"][, "unknown"][,
// "proved"]}: absent numbers and a score that is not finite as null, "error" and "proved" only when there
// is one, "unknown" only when true.

// Checks that host:port speaks its protocol: a SOCKS5 method negotiation (with user name and
// password when the server asks for them) for "socks", an HTTP CONNECT to check_host:80 for any
// other scheme. The failure texts are the user's.
util::Status probe_proxy_port(platform::NetProbe& net, const std::string& scheme, const std::string& host,
                              std::uint16_t port, const std::optional<std::string>& user,
                              const std::optional<std::string>& password, const std::string& check_host);

// Two TCP connect times to the server, taken at the same time, the first probe's first.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> direct_probe_pair(platform::NetProbe& net,
                                                                                        const util::Clock& clock,
                                                                                        const std::string& server,
                                                                                        std::uint16_t port);

// One node without the kernel: two connects, the handshake of "http" and "socks" nodes, the
// server's location, the entry recorded.
NodeTestRow test_node_direct(AppState& state, AppHandle* app, const ProxyNode& node);
// The same without recording anything.
NodeTestRow probe_node_direct(AppState& state, const ProxyNode& node);
// A node record that is not stored (the manual editor's draft), tested without storing anything: one
// request through a kernel of the test's own where the kernel can run the node (kNodeCarriedNothing
// when it carried none while the target answers directly), else its server's port (a protocol over
// UDP is then not tested, kUdpUntestable; a server that takes no connection gives kServerUnreachable).
NodeTestRow test_node_record(AppState& state, const ProxyNode& node);

// The node's entry in the net-test store from the row and the location (egress as given), and the
// net-test event; nothing when the node is gone.
void record_entry_test(AppState& state, AppHandle* app, const NodeTestRow& row, const std::optional<ip_geo::IpGeoInfo>& geo,
                       const std::optional<ip_geo::IpInfo>& egress);
// Adds the exit to the node's stored entry and announces it again; nothing without an entry.
void record_net_test(AppState& state, AppHandle* app, const NodeTestRow& row, const ip_geo::IpInfo& egress);

// Whether the test target answers through the kernel's direct outbound. The one rule of every path
// that tests nodes through a kernel: a node that carried nothing is down only when this holds;
// otherwise nothing is known of it (kTargetUnreachable, "unknown").
bool target_answers_directly(const clash_api::Endpoint& api, std::string_view check_url);

// The row of a node whose delay test reached nothing while the kernel's direct outbound could not
// reach the test target either: unknown, unless the server of a node over TCP refuses a connection
// (then it is down whatever the target). server_answers: a TCP connect to the server worked, nothing
// for a protocol over UDP.
NodeTestRow judge_unreached_target(NodeTestRow row, std::optional<bool> server_answers);

// The nodes of the list named by ids, in list order. Each is tested through a kernel where one can
// run it: the running kernel for the nodes it holds (chunks of 16, then the selected node's exit), a
// kernel of the test's own for the others and for every node while disconnected; the direct test
// (chunks of 8) where no kernel can. Through a kernel, when no node answered and the test target
// cannot be reached directly either, the rows are judged as above. A node no kernel here can run is
// answered with the reason and nothing is recorded for it.
std::vector<NodeTestRow> test_nodes(AppState& state, AppHandle* app, const std::vector<std::string>& ids);

}  // namespace zephlin::node_test
