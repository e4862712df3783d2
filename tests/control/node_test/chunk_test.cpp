// How many probes the node quality test runs at once: 8 nodes (16 connects) in direct mode, 16
// nodes (32 kernel delay tests) in kernel mode, chunk after chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "control/node_test/node_test.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "support/fake_http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::node_test {
namespace {
using namespace std::chrono_literals;

// Counts the calls in flight and keeps the largest count seen.
struct InFlight {
  // Probes run on several threads at once, so the counters are atomic. total counts each call to
  // enter, whatever the overlap.
  std::atomic<int> now{0}, most{0}, total{0};
  void enter() {
    const int n = ++now;
    ++total;
    int m = most.load();
    // A failed exchange reloads m, so the loop either stores n or stops once another thread has
    // stored as much. With n = 5 and m = 3, a rival storing 6 makes the exchange fail, m becomes 6
    // and the loop ends.
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    // Holds the call in flight long enough for the rest of its chunk to join it. Without the wait,
    // early calls could leave before later ones start, and most would fall short of the chunk
    // size.
    std::this_thread::sleep_for(30ms);
    --now;
  }
};

class SlowProbe final : public platform::NetProbe {
 public:
  explicit SlowProbe(InFlight& f) : f_(f) {}
  // The host comes back as its own address, so the nodes' literal IPs need no lookup.
  util::Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t) override {
    return std::vector<std::string>{host};
  }
  // The one probe call that is counted. It succeeds after the hold, so f_ sees the connect samples
  // of direct mode.
  bool tcp_reachable(const std::string&, std::uint16_t, std::chrono::milliseconds) override {
    f_.enter();
    return true;
  }
  util::Result<std::unique_ptr<platform::ByteStream>> tcp_connect(const std::string&, std::uint16_t,
                                                                  std::chrono::milliseconds,
                                                                  std::chrono::milliseconds) override {
    return util::err("refused");
  }
  util::Result<Datagram> udp_exchange(const std::string&, std::uint16_t, std::string_view, std::size_t,
                                      std::chrono::milliseconds, const DatagramFilter&) override {
    return util::err("refused");
  }

 private:
  // Borrowed: the InFlight must outlive the probe, which is why the tests declare it before the
  // state.
  InFlight& f_;
};

std::vector<std::string> add_nodes(AppState& st, int count) {
  std::vector<ProxyNode> nodes;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    ProxyNode n;
    n.id = "n" + std::to_string(i);
    n.name = "N" + std::to_string(i);
    n.type = "vless";
    n.server = "10.0.0." + std::to_string(i + 1);
    n.port = 443;
    nodes.push_back(n);
    ids.push_back(n.id);
  }
  st.node_store->append_nodes(nodes).value();
  return ids;
}

TEST(NodeTestChunks, DirectModeEightNodesAtOnce) {
  InFlight f;
  test::TempDir dir;
  auto s = test::test_services(dir.path());
  s.net = std::make_shared<SlowProbe>(f);
  auto http = std::make_shared<test::FakeHttpClient>();
  s.http = http;
  AppState st(std::move(s));
  const auto rows = test_nodes(st, nullptr, add_nodes(st, 20));
  EXPECT_EQ(rows.size(), 20u);
  // Two connects per node: 20 nodes give 40. They run as chunks of 8, 8 and 4, so the peak is 8 *
  // 2 = 16.
  EXPECT_EQ(f.total, 40);
  EXPECT_EQ(f.most, 16);
  EXPECT_EQ(rows[19].nodeId, "n19");
}

TEST(NodeTestChunks, KernelModeSixteenNodesAtOnce) {
  InFlight f;
  test::TempDir dir;
  auto s = test::test_services(dir.path());
  auto http = std::make_shared<test::FakeHttpClient>();
  http->set_handler([&f](const platform::HttpRequest& r) {
    platform::HttpResult out;
    // Other kernel API requests are refused before reaching the counter, so total and most cover
    // delay tests alone.
    if (r.url.find("/delay") == std::string::npos) {
      out.error = platform::HttpError{platform::HttpErrorKind::connect, "refused", ""};
      return out;
    }
    f.enter();
    out.response.status = 200;
    out.response.body = R"({"delay":50})";
    return out;
  });
  s.http = http;
  AppState st(std::move(s));
  // Being connected is what sends the test through the kernel API instead of the net probe.
  st.set_connection_state(ConnectionState::connected);
  const auto rows = test_nodes(st, nullptr, add_nodes(st, 40));
  ASSERT_EQ(rows.size(), 40u);
  // Again two samples per node: 40 nodes give 80, in chunks of 16, 16 and 8, so the peak is 16 * 2
  // = 32.
  EXPECT_EQ(f.total, 80);
  EXPECT_EQ(f.most, 32);
  EXPECT_EQ(rows[0].latency, 50u);
  EXPECT_EQ(rows[0].error, std::nullopt);
}

}  // namespace
}  // namespace zephlin::node_test
