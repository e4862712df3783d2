// The net test over scripted connects and locations, and the node quality test's direct mode with
// its recorded entries and events.
#include "control/net_test/net_test.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "control/background/loop_fixture.hpp"
#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "control/node_test/node_test.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/state/services/app_handle.hpp"
#include "util/rec.hpp"

namespace zephlin::net_test {
namespace {
using Json = nlohmann::json;

// The id also gives the display name, and type, server and port give the store key: node("d",
// "ok.example") is found under "trojan|ok.example|443".
ProxyNode node(const std::string& id, const std::string& server, std::uint16_t port = 443,
               const std::string& type = "trojan") {
  ProxyNode n;
  n.id = id;
  n.name = "N-" + id;
  n.type = type;
  n.server = server;
  n.port = port;
  return n;
}

// Collects what is emitted so that a test can count and inspect it. The mutex covers only the
// append; tests read seen directly once the call under test has returned.
struct Events final : AppHandle {
  std::mutex m;
  std::vector<std::pair<std::string, Json>> seen;
  void emit(std::string_view event, const util::OJson& payload) override {
    std::lock_guard g(m);
    // The payload goes through text to become the plain Json type, which the tests index and
    // compare.
    seen.emplace_back(std::string(event), Json::parse(payload.dump()));
  }
};

// The state's geolocation answers from the fake client: every address lives in Tokyo at a cloud.
struct Fixture : ::testing::Test {
  test::LoopFixture f;
  std::mutex geo_m;
  std::vector<std::string> geo_asked;  // under geo_m: the probes ask from their own threads
  void SetUp() override {
    f.http->set_handler([this](const platform::HttpRequest& r) {
      std::lock_guard g(geo_m);
      platform::HttpResult out;
      // Only geolocation URLs get an answer. Other HTTP requests fail as refused connections, so
      // nothing else can succeed by accident.
      if (r.url.find("/json/") == std::string::npos) {
        out.error = platform::HttpError{platform::HttpErrorKind::connect, "refused", ""};
        return out;
      }
      // The URL is kept so that a test can tell which host was looked up, whatever the probe's own
      // outcome.
      geo_asked.push_back(r.url);
      out.response.status = 200;
      out.response.body = R"({"status":"success","query":"x","country":"Japan","countryCode":"JP","org":"Google LLC"})";
      return out;
    });
  }
};

using NetTest = Fixture;

// Five nodes cover the outcomes: a and d answer at the same place, b has no address, c is an IPv6
// literal, and e resolves but its port is closed.
TEST_F(NetTest, RowsStoredAndAnswered) {
  f.net->names["ok.example"] = {"192.0.2.10"};
  f.net->names["OK.example"] = {"192.0.2.10"};
  f.net->names["192.0.2.10"] = {"192.0.2.10"};
  f.net->names["2001:db8::1"] = {"2001:db8::1"};
  // Entries are address and port joined by a colon, without brackets: the second one is
  // 2001:db8::1 on port 8443. Node c writes its server with brackets, so they have to be gone
  // before the name and port are looked up here.
  f.net->open = {"192.0.2.10:443", "2001:db8::1:8443"};
  f.net->names["192.0.2.99"] = {"192.0.2.99"};
  f.st->node_store->append_nodes({node("a", "OK.example"), node("b", "nowhere.example"), node("c", "[2001:db8::1]", 8443),
                                  node("d", "ok.example"), node("e", "192.0.2.99")}).value();
  const auto out = util::rec::write(run_net_test(*f.st, false));
  ASSERT_EQ(out["results"].size(), 5u);
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["error"], nullptr);
  const auto& a = out["results"][0];
  // Pins the field order of a row. The expected text is 59 characters long and must start at
  // position 1, right after the opening brace, so it exactly fills the 60 characters cut out.
  EXPECT_EQ(a.dump().substr(0, 60).find(R"("id":"a","name":"N-a","type":"trojan","server":"OK.example")"), 1u);
  // The measured time differs from run to run, so only its kind is checked.
  EXPECT_TRUE(a["latency"].is_number_unsigned());
  EXPECT_EQ(a["jitter"], 0);
  EXPECT_EQ(a["loss"], 0);
  EXPECT_EQ(a["entryCountryCode"], "JP");
  EXPECT_EQ(a["cdn"], true);
  EXPECT_EQ(a["egress"], nullptr);
  const auto& b = out["results"][1];
  // A node that never connected has null measurements rather than zeros, which would read as a
  // perfect result; only its loss is a number, 100.
  EXPECT_EQ(b["latency"], nullptr);
  EXPECT_EQ(b["entryLatency"], nullptr);
  EXPECT_EQ(b["jitter"], nullptr);
  EXPECT_EQ(b["quality"], nullptr);
  EXPECT_EQ(b["loss"], 100);
  EXPECT_EQ(out["results"][2]["loss"], 0) << "a bracketed IPv6 literal connects";
  // One connect per node: a literal that does not answer is not tried a second time.
  EXPECT_EQ(f.net->connects.size(), 4u) << "b does not resolve";
  EXPECT_EQ(std::count(f.net->connects.begin(), f.net->connects.end(), "192.0.2.99:443"), 1);
  EXPECT_EQ(out["results"][4]["loss"], 100);
  // "OK.example" and "ok.example" share one entry: the later node's.
  auto stored = f.st->net_tests->lock();
  // Five rows leave four entries because the server is lowercased in the key, so a and d meet
  // there.
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored["trojan|ok.example|443"]["id"], "d");
  EXPECT_TRUE(stored["trojan|ok.example|443"]["testedAt"].is_string());
  // Entries of this test have no "error" key at all, while those of the node quality test store
  // one, null when nothing failed.
  EXPECT_FALSE(stored["trojan|ok.example|443"].contains("error"));
  // The cache answers the store, keys sorted.
  const auto cache = util::rec::write(get_net_test_cache(*f.st));
  // After the shared "trojan|" a digit sorts before the letters, and 192 before 2001, so node e
  // comes first although it was added last.
  EXPECT_EQ(cache["tests"].begin().key(), "trojan|192.0.2.99|443");
  EXPECT_EQ(cache["tests"].size(), 4u);
}

// The 45 nodes exceed the limit used for false and fit within the one used for true. None of their
// names resolves, yet each tested node still gets a row.
TEST_F(NetTest, FortyOrFiveHundred) {
  std::vector<ProxyNode> nodes;
  for (int i = 0; i < 45; ++i) nodes.push_back(node("n" + std::to_string(i), "h" + std::to_string(i) + ".example"));
  f.st->node_store->append_nodes(nodes).value();
  EXPECT_EQ(run_net_test(*f.st, false).results.size(), 40u);
  EXPECT_EQ(run_net_test(*f.st, true).results.size(), 45u);
}

// An empty run is a success with no rows, and it must not create the store's file.
TEST_F(NetTest, EmptyListTouchesNothing) {
  const auto out = util::rec::write(run_net_test(*f.st, true));
  EXPECT_EQ(util::dump_compact(out), R"({"ok":true,"results":[],"error":null})");
  EXPECT_FALSE(std::filesystem::exists(f.dir / "net_tests.json"));
  EXPECT_EQ(util::dump_compact(util::rec::write(get_net_test_cache(*f.st))), R"({"ok":true,"tests":{}})");
}

TEST_F(NetTest, RowQuality) {
  ProbeResult r{80, node("a", "h"), std::nullopt};
  const auto row = util::rec::write(row_of(r, std::nullopt));
  // Quality falls as the probe's figure rises: 80 gives 81.9, while 0 below gives the full 100.0.
  // No location is passed, so the entry fields such as entryOrg are null.
  EXPECT_EQ(row["quality"], 81.9);
  EXPECT_EQ(row["entryOrg"], nullptr);
  EXPECT_EQ(row_of(ProbeResult{0, node("a", "h"), std::nullopt}, std::nullopt).quality, 100.0);
}

using DirectNodeTest = Fixture;

// Node a answers, b does not resolve, and c shares a's open address but is of a type that is not
// probed.
TEST_F(DirectNodeTest, RowsInListOrderEntriesAndEvents) {
  f.net->names["up.example"] = {"192.0.2.1"};
  f.net->open = {"192.0.2.1:443"};
  f.st->node_store->append_nodes({node("a", "up.example"), node("b", "down.example"), node("c", "up.example", 443, "vmess")}).value();
  Events events;
  // Asked out of order and twice; an unknown id is ignored.
  const auto rows = node_test::test_nodes(*f.st, &events, {"c", "b", "zzz", "a", "c"});
  // Five ids were asked: the repeated c counts once and zzz is dropped, which leaves a, b and c in
  // the order of the stored list.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].nodeId, "a");
  EXPECT_EQ(rows[1].nodeId, "b");
  EXPECT_EQ(rows[0].loss, 0u);
  EXPECT_EQ(rows[1].loss, 100u);
  EXPECT_EQ(rows[1].latency, std::nullopt);
  EXPECT_EQ(rows[1].quality, std::nullopt);
  EXPECT_EQ(rows[2].error, std::nullopt) << "vmess is never probed";
  // There are as many events as rows, so the unprobed vmess node is announced too. The loop checks
  // each payload's shape but not the order of arrival.
  ASSERT_EQ(events.seen.size(), 3u);
  for (const auto& [name, payload] : events.seen) {
    EXPECT_EQ(name, "zephlin://net-test");
    EXPECT_TRUE(payload.contains("entry") && payload.contains("key"));
  }
  // The entry is copied, so the store's lock is released at the end of this statement, before
  // later calls use the store. On a const Json, [] requires the key to exist: the nulls below are
  // stored values, not missing keys.
  const Json b = f.st->net_tests->lock()["trojan|down.example|443"];
  EXPECT_EQ(b["entryLatency"], nullptr);
  EXPECT_EQ(b["quality"], nullptr);
  EXPECT_EQ(b["error"], nullptr);
  EXPECT_EQ(b["egress"], nullptr);
  EXPECT_EQ(b["entryCountry"], "Japan");
  // The location is looked up even for a node that did not answer.
  EXPECT_NE(std::find_if(geo_asked.begin(), geo_asked.end(),
                         [](const std::string& u) { return u.find("/json/down.example?") != std::string::npos; }),
            geo_asked.end());
  // The exit found through the proxy joins the stored entry under "ip", where the page reads it; an
  // entry that was never stored gains nothing.
  events.seen.clear();
  // The row carries only the node's id, a, and the entry changed is the one under that node's
  // type, server and port. The empty isp stays an empty string instead of becoming null.
  node_test::record_net_test(*f.st, &events, rows[0], ip_geo::IpInfo{"203.0.113.7", "Japan", "JP", "", "Cloud"});
  node_test::record_net_test(*f.st, &events, node_test::NodeTestRow{"zzz"}, ip_geo::IpInfo{"203.0.113.8", "", "", "", ""});
  EXPECT_EQ(f.st->net_tests->lock()["trojan|up.example|443"]["egress"],
            (Json{{"ip", "203.0.113.7"}, {"country", "Japan"}, {"countryCode", "JP"}, {"isp", ""}, {"org", "Cloud"}}));
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].second["entry"]["egress"]["ip"], "203.0.113.7");
}

// Separates loss from quality: the port accepts the connection, so loss is 0, but the failed
// handshake gives quality 0.0 and an error. A node that cannot be reached at all has loss 100 and
// null quality instead.
TEST_F(DirectNodeTest, HandshakeFailureScoresZero) {
  // An HTTP node whose port takes connections but does not speak the protocol (the fake's streams
  // are refused).
  f.net->names["proxy.example"] = {"192.0.2.2"};
  f.net->open = {"192.0.2.2:8080"};
  f.st->node_store->append_nodes({node("h", "proxy.example", 8080, "http")}).value();
  // A null event sink is allowed; the entry is still stored.
  const auto rows = node_test::test_nodes(*f.st, nullptr, {"h"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].loss, 0u);
  EXPECT_EQ(rows[0].quality, 0.0);
  EXPECT_EQ(rows[0].error, "TCP 连接失败: Connection refused");
  EXPECT_EQ(f.st->net_tests->lock()["http|proxy.example|8080"]["error"], "TCP 连接失败: Connection refused");
}

TEST_F(DirectNodeTest, DeletedNodeGetsNoEntry) {
  // The row is made by hand for an id that is not in the node list, as when a node is deleted
  // while its test runs. Such a result must be neither stored nor announced.
  const auto row = node_test::row_of("gone", "G", 10, 10);
  Events events;
  node_test::record_entry_test(*f.st, &events, row, std::nullopt, std::nullopt);
  EXPECT_TRUE(events.seen.empty());
  EXPECT_TRUE(f.st->net_tests->lock().empty());
}

}  // namespace
}  // namespace zephlin::net_test
