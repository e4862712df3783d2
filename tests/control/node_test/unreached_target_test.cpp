// A delay test through the kernel that reaches nothing while the test target is out of reach
// directly too (no internet) gives no verdict on the nodes: unknown, not 100 % loss.
#include <gtest/gtest.h>

#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "control/node_test/node_test.hpp"
#include "util/rec.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_net_probe.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::node_test {
namespace {

// The rows as the test command answers them.
std::string rows_json(const std::vector<NodeTestRow>& rows) { return util::dump_compact(util::rec::write(rows)); }

ProxyNode node(const char* id, const char* type, const char* server) {
  ProxyNode n;
  n.id = id;
  n.name = std::string("N-") + id;
  n.type = type;
  n.server = server;
  n.port = 443;
  return n;
}

struct Kernel {
  bool nodes_answer = false;
  bool direct_answers = false;
};

// Three nodes, connected, with a kernel API that answers delay tests as `k` says.
std::unique_ptr<AppState> connected_state(const Kernel& k, const test::TempDir& dir, std::shared_ptr<test::FakeNetProbe> net) {
  auto s = test::test_services(dir.path());
  s.net = net;
  auto http = std::make_shared<test::FakeHttpClient>();
  http->set_handler([k](const platform::HttpRequest& r) {
    platform::HttpResult res;
    const bool delay = r.url.find("/delay") != std::string::npos;
    const bool direct = r.url.find("/proxies/direct/delay") != std::string::npos;
    if (delay && (direct ? k.direct_answers : k.nodes_answer)) {
      res.response.status = 200;
      res.response.body = R"({"delay":80})";
    } else if (delay) {
      res.response.status = 504;
      res.response.body = R"({"message":"context deadline exceeded"})";
    } else {
      res.error = platform::HttpError{platform::HttpErrorKind::connect, "refused", ""};
    }
    return res;
  });
  s.http = http;
  auto held = std::make_unique<AppState>(std::move(s));
  held->node_store->append_nodes({node("tcp-up", "vless", "10.0.0.1"), node("tcp-down", "trojan", "10.0.0.2"),
                                  node("udp", "hysteria2", "10.0.0.3")}).value();
  held->set_connection_state(ConnectionState::connected);
  return held;
}

TEST(UnreachedTarget, JudgedByTheDirectOutboundAndTheServer) {
  auto net = std::make_shared<test::FakeNetProbe>();
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) net->names[ip] = {ip};
  net->open = {"10.0.0.1:443"};
  struct Case {
    Kernel kernel;
    // Per node in order: unknown, loss, error.
    std::vector<std::tuple<bool, std::optional<std::uint32_t>, std::optional<std::string>>> want;
  };
  const Case cases[] = {
      // No internet: nodes over TCP whose server answers and nodes over UDP are unknown; a server
      // that refuses is down whatever the target.
      {{false, false},
       {{true, std::nullopt, kTargetUnreachable}, {false, 100, kServerUnreachable}, {true, std::nullopt, kTargetUnreachable}}},
      // The target is reachable directly: every failure is the node's.
      {{false, true}, {{false, 100, std::nullopt}, {false, 100, std::nullopt}, {false, 100, std::nullopt}}},
      {{true, false}, {{false, 0, std::nullopt}, {false, 0, std::nullopt}, {false, 0, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kernel.nodes_answer) + std::to_string(c.kernel.direct_answers));
    test::TempDir dir;
    auto st = connected_state(c.kernel, dir, net);
    const auto rows = test_nodes(*st, nullptr, {"tcp-up", "tcp-down", "udp"});
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(rows[i].nodeId);
      EXPECT_EQ(rows[i].unknown, std::get<0>(c.want[i]));
      EXPECT_EQ(rows[i].loss, std::get<1>(c.want[i]));
      EXPECT_EQ(rows[i].error, std::get<2>(c.want[i]));
    }
    // The stored entry says the same, so every screen counts the node alike.
    const auto tests = st->net_tests->lock();
    const auto& entry = tests.at(net_test_store::net_test_key("vless", "10.0.0.1", 443));
    EXPECT_EQ(entry.value("unknown", false), std::get<0>(c.want[0]));
    EXPECT_EQ(entry["loss"].is_null(), !std::get<1>(c.want[0]).has_value());
  }
}

TEST(UnreachedTarget, RowJsonNamesTheUnknown) {
  const auto row = judge_unreached_target(row_of("n", "N", std::nullopt, std::nullopt), true);
  EXPECT_EQ(rows_json({row}),
            std::string(R"([{"nodeId":"n","name":"N","latency":null,"jitter":null,"loss":null,"quality":null,"error":")") +
                kTargetUnreachable + R"(","unknown":true}])");
  // A node that answered keeps its figures.
  const auto up = row_of("n", "N", 10, 20);
  EXPECT_EQ(judge_unreached_target(up, std::nullopt), up);
}

}  // namespace
}  // namespace zephlin::node_test
