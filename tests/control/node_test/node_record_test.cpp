// The manual editor's draft is tested as a record: nothing reaches the node list or the net-test store.
#include <gtest/gtest.h>

#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "control/node_test/node_test.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "support/fake_net_probe.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::node_test {
namespace {

TEST(NodeRecordTest, TestsTheDraftAndStoresNothing) {
  test::TempDir dir;
  auto s = test::test_services(dir.path());
  auto net = std::make_shared<test::FakeNetProbe>();
  // Both names resolve but only the first address has an open port, so down.example passes the
  // lookup and fails at the connect.
  net->names["up.example"] = {"10.1.0.1"};
  net->names["down.example"] = {"10.1.0.2"};
  net->open = {"10.1.0.1:443"};
  s.net = net;
  AppState st(std::move(s));
  // The hysteria2 draft points at the same open address as the vless one and still gets no
  // latency: the type decides that a TCP connect says nothing about a UDP server.
  struct Case {
    const char* type;
    const char* server;
    bool answered;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"vless", "up.example", true, std::nullopt},
      {"trojan", "down.example", false, kServerUnreachable},
      {"hysteria2", "up.example", false, kUdpUntestable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ProxyNode n;
    n.id = "draft";
    n.name = "草稿";
    n.type = c.type;
    n.server = c.server;
    n.port = 443;
    const NodeTestRow row = test_node_record(st, n);
    EXPECT_EQ(row.latency.has_value(), c.answered);
    EXPECT_EQ(row.error, c.error);
    // Loss is compared just for the draft that answered, where it must be 0.
    if (c.answered) {
      EXPECT_EQ(row.loss, std::optional<std::uint32_t>(c.answered ? 0u : 100u));
    }
  }
  // Checked after the loop, so it covers the failed drafts as well as the one that answered.
  EXPECT_TRUE(st.node_store->list_nodes().empty());
  EXPECT_TRUE(st.net_tests->lock().empty());
}

}  // namespace
}  // namespace zephlin::node_test
