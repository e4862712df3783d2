// The live views, the insights and the leak test through zephlin-invoke while the kernel
// carries a download through a SOCKS node; the leak test's public services are a loopback server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/invoke_session.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {

using Json = nlohmann::json;

// Sends a throttled download through a real kernel and reads it from outside, first through the
// invoker's views and then straight from the kernel's API. Bytes go from the page server through
// the SOCKS node and the kernel's mixed port to a client thread. Each test sets the ports,
// connects, starts the download and polls until bytes show, because the views have nothing to
// report earlier. The atomic stop flag is shared by the server's handler, the client's callback
// and the test, and setting it ends the download from both sides.
class TrafficE2E : public ::testing::Test {
 protected:
  TrafficE2E()
      : pages([this](httplib::Server& s) {
          // A download that lasts while the test looks at it: 32 KiB every 50 ms until told to stop.
          s.Get("/slow", [this](const httplib::Request&, httplib::Response& r) {
            // The provider is called again and again until it reports done. With 32768 bytes per
            // call and a 50 ms pause, at most 20 calls fit in a second, about 640 KiB.
            r.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
              if (stop.load()) {
                sink.done();
                return true;
              }
              std::string chunk(32 * 1024, 'x');
              sink.write(chunk.data(), chunk.size());
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              return true;
            });
          });
        }),
        services([](httplib::Server& s) {
          // httplib matches the whole path, so this route, the bare slash and the one without a
          // trailing slash stay apart, and one server can play all three public services.
          s.Get("/json/", [](const httplib::Request& q, httplib::Response& r) {
            // Runs on the server's thread: a mismatch is recorded as a failure of the test, but
            // the reply is still sent.
            EXPECT_EQ(q.get_param_value("fields"), "status,query,country,countryCode,isp,org,as,timezone,offset");
            r.set_content(R"({"status":"success","query":"198.51.100.7","country":"Japan","countryCode":"JP","isp":"Test ISP","org":"Org","as":"AS64500","timezone":"Asia/Tokyo","offset":32400})",
                          "application/json");
          });
          s.Get("/", [](const httplib::Request& q, httplib::Response& r) {
            EXPECT_EQ(q.get_param_value("format"), "json");
            r.set_content(R"({"ip":"2001:db8::7"})", "application/json");
          });
          s.Get("/json", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"dns":{"ip":"203.0.113.53","geo":"Japan"}})", "application/json");
          });
        }) {
    std::filesystem::create_directories(dir / "kernel");
    std::filesystem::copy_file(ZEPHLIN_KERNEL_PATH, dir / "kernel" / "zephlin-core");
    env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
           {"GSETTINGS_BACKEND", "keyfile"},
           {"ZEPHLIN_KERNEL", (dir / "kernel" / "zephlin-core").string()},
           {"LANGUAGE", "zh_CN"}};
  }
  ~TrafficE2E() override {
    // The flag goes first, since joining a running download would otherwise wait for its timeout.
    // The joinable check covers a test that never started the download or has already joined it;
    // destroying a joinable thread would end the process.
    stop = true;
    if (download.joinable()) download.join();
  }

  std::unique_ptr<InvokeSession> session() {
    std::string root = services.url("/");
    // The url ends in a slash; it is dropped so that a path starting with its own slash can follow
    // the root without doubling it.
    root.pop_back();
    return std::make_unique<InvokeSession>(
        std::vector<std::string>{std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", "--data-dir",
                                 (dir / "data").string(), "--secret-store", "file", "--allow-loopback-downloads",
                                 "--public-service", "ip-geo=" + root, "--public-service", "ipv6-echo=" + root,
                                 "--public-service", "dns-echo=" + root},
        env);
  }

  // The route has no rules, so everything takes the final outbound: the selector proxy, whose one
  // member is node-1, the SOCKS hop to the loopback proxy. The direct outbound is defined but not
  // routed to. The chains, rule and ratio expected in the tests follow from this shape.
  Json config() {
    return Json{{"log", {{"level", "info"}}},
                {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}})},
                {"outbounds", Json::array({{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-1"}}},
                                           {{"type", "socks"}, {"tag", "node-1"}, {"server", "127.0.0.1"},
                                            {"server_port", node.port()}, {"version", "5"}},
                                           {{"type", "direct"}, {"tag", "direct"}}})},
                {"route", {{"final", "proxy"}}},
                {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api)}}}}}};
  }

  void start_download() {
    download = std::thread([this] {
      auto client = platform::make_curl_http_client();
      platform::HttpRequest req;
      req.url = pages.url("/slow");
      // The page is requested through the kernel's mixed port; without the proxy the download
      // would bypass the kernel and the views would stay empty.
      req.proxy = "http://127.0.0.1:" + std::to_string(mixed);
      req.policy = platform::HostPolicy::allow_loopback_for_tests();
      // An upper bound on the download, in case the stop flag is never set.
      req.timeout = std::chrono::seconds(60);
      (void)client->stream(req, [this](const platform::HttpResponse&, std::string_view) { return !stop.load(); });
    });
  }

  TempDir dir;
  std::map<std::string, std::string> env;
  // Declared before the servers because the page handler reads it from another thread: it is
  // initialised before they start and destroyed after them.
  std::atomic<bool> stop{false};
  LoopbackProxy node;
  LoopbackHttpServer pages;
  LoopbackHttpServer services;
  std::thread download;
  // Both ports are used in the settings patch and in config(), so they are picked once per test
  // and kept here.
  int mixed = free_port();
  int api = free_port();
};

TEST_F(TrafficE2E, ViewsInsightsAndTheLeakTestWhileTrafficFlows) {
  auto s = session();
  // The settings and config() have to name the same ports: one tells the program where the kernel
  // listens, the other makes the kernel listen there.
  ASSERT_EQ(s->ok("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", free_port()}}}})["ok"], true);
  // The connection has to stand before the download starts, because the client's proxy is a port
  // that the kernel opens.
  ASSERT_EQ(s->ok("connect", {{"input", {{"config", config()}}}})["connected"], true);
  start_download();

  // The kernel lists the download once its first bytes have passed.
  Json conns;
  // Up to 100 tries with 50 ms pauses, roughly 5 seconds plus the calls. The ok flag is tested
  // before the list, and the list before its first row, so a failed or empty answer is not
  // indexed. When time runs out, the last answer is kept for the messages below.
  for (int i = 0; i < 100; ++i) {
    conns = s->ok("get_connections");
    if (conns["ok"] == true && !conns["connections"].empty() && conns["connections"][0]["downBytes"].get<std::uint64_t>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(conns["ok"], true) << conns.dump();
  ASSERT_FALSE(conns["connections"].empty()) << conns.dump();
  const Json& row = conns["connections"][0];
  // The row names the download's destination, not the mixed port that the client dialled.
  EXPECT_EQ(row["host"], "127.0.0.1:" + std::to_string(pages.port()));
  EXPECT_EQ(row["out"], "node-1");
  EXPECT_EQ(row["proto"], "TCP");

  Json traffic = s->ok("get_traffic");
  EXPECT_EQ(traffic["ok"], true) << traffic.dump();
  EXPECT_EQ(traffic["running"], true);
  EXPECT_EQ(traffic["hasData"], true);
  EXPECT_GT(traffic["downloadTotal"].get<std::uint64_t>(), 0u);

  Json groups = s->ok("get_proxy_groups");
  EXPECT_EQ(groups["ok"], true) << groups.dump();
  EXPECT_EQ(groups["groups"]["proxy"], "node-1");

  Json insights = s->ok("get_insights");
  EXPECT_EQ(insights["connected"], true);
  EXPECT_EQ(insights["status"], "proxy");
  EXPECT_GT(insights["todayTotal"].get<std::uint64_t>(), 0u);
  ASSERT_FALSE(insights["topDomains"].empty()) << insights.dump();
  // The insights group by host without the port, unlike the connection row above.
  EXPECT_EQ(insights["topDomains"][0]["name"], "127.0.0.1");
  EXPECT_EQ(insights["topExits"][0]["name"], "node-1");
  // All traffic leaves through node-1, so the share is whole; a byte sent over direct would lower
  // it.
  EXPECT_EQ(insights["proxyRatio"], 100);
  const std::uint64_t first = insights["todayTotal"];
  std::uint64_t later = first;
  // One more poll with a limit of 100: it ends as soon as the total moves, and a total that never
  // moves fails the comparison after it.
  for (int i = 0; i < 100 && later == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later = s->ok("get_insights")["todayTotal"];
  }
  EXPECT_GT(later, first) << "each call adds the growth since the one before";
  // The leading line break and the trailing comma pin the name to the first field of a row, so a
  // mention inside another field does not count.
  EXPECT_NE(s->ok("export_insights").get<std::string>().find("\n127.0.0.1,"), std::string::npos);

  Json leak = s->ok("run_leak_test");
  EXPECT_EQ(leak["ok"], true) << leak.dump();
  EXPECT_EQ(leak["mode"], "system_proxy");
  EXPECT_EQ(leak["egress"]["ip"], "198.51.100.7");
  // The loopback service answers both ways with one address, so the proxied exit equals the direct one.
  EXPECT_EQ(leak["overall"], "leak");
  EXPECT_EQ(leak["sections"][0]["rows"][1]["status"], "leak");
  EXPECT_EQ(leak["sections"][2]["rows"][2]["status"], "pass") << "the mixed port listens";
  auto targets = node.targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "SOCKS5 127.0.0.1:" + std::to_string(services.port())), targets.end())
      << "the proxied probes went through the kernel and its node";

  // The download is ended and joined while the kernel still runs, so it finishes by the flag and
  // not by a broken connection.
  stop = true;
  download.join();
  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));
  EXPECT_EQ(s->ok("get_traffic")["running"], false);
  EXPECT_EQ(s->finish(), 0);
}


// What the views rely on from the kernel's API, in the forms its notes give.
TEST_F(TrafficE2E, TheKernelsConnectionsAndTrafficAsDocumented) {
  auto s = session();
  ASSERT_EQ(s->ok("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", free_port()}}}})["ok"], true);
  ASSERT_EQ(s->ok("connect", {{"input", {{"config", config()}}}})["connected"], true);
  start_download();
  auto client = platform::make_curl_http_client();
  // Asks the kernel directly, past the invoker, so the expectations below hold for the API itself
  // and not for the views' version of it.
  auto get = [&](const std::string& path) {
    platform::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(api) + path;
    req.policy = platform::HostPolicy::loopback_only();
    req.timeout = std::chrono::seconds(5);
    return client->send(req);
  };
  Json doc;
  for (int i = 0; i < 100; ++i) {
    auto r = get("/connections");
    // An assertion returns from the function it stands in, so it is made here and not inside the
    // helper, which has to return a response.
    ASSERT_TRUE(r.ok()) << r.error->message;
    doc = Json::parse(r.response.body);
    if (!doc["connections"].empty() && doc["connections"][0]["download"].get<std::uint64_t>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const char* k : {"connections", "downloadTotal", "memory", "uploadTotal"}) EXPECT_TRUE(doc.contains(k)) << k;
  ASSERT_FALSE(doc["connections"].empty()) << doc.dump();
  const Json& c = doc["connections"][0];
  // The route picks proxy, which picks node-1; the list runs the other way, from the exit back to
  // the selector.
  EXPECT_EQ(c["chains"], (Json{"node-1", "proxy"})) << "final outbound first";
  // With no rules configured, the connection falls to the route's final outbound, which also
  // leaves the payload empty.
  EXPECT_EQ(c["rule"], "final");
  EXPECT_EQ(c["rulePayload"], "");
  EXPECT_TRUE(c["id"].is_string() && c["start"].is_string());
  const Json& md = c["metadata"];
  EXPECT_EQ(md["network"], "tcp");
  // The inbound's type and its tag, joined by a slash.
  EXPECT_EQ(md["type"], "mixed/mixed-in");
  // The url holds a numeric address, so there is no name to report and the destination field
  // carries it.
  EXPECT_EQ(md["host"], "");
  EXPECT_EQ(md["destinationIP"], "127.0.0.1");
  EXPECT_EQ(md["destinationPort"], std::to_string(pages.port())) << "ports are texts";
  EXPECT_TRUE(md["sourcePort"].is_string());
  EXPECT_EQ(md["dnsMode"], "normal");
  EXPECT_TRUE(md.contains("processPath"));

  // /traffic streams one object a second; the first complete one is the sample.
  std::string first;
  platform::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(api) + "/traffic";
  req.accept_compressed = false;  // a compressed stream would be held back until the compressor fills
  req.policy = platform::HostPolicy::loopback_only();
  req.timeout = std::chrono::seconds(5);
  // A chunk need not be a whole line, so chunks are collected; returning false at the first line
  // break ends a stream that has no end of its own.
  auto streamed = client->stream(req, [&](const platform::HttpResponse& head, std::string_view chunk) {
    EXPECT_EQ(head.status, 200);
    first += chunk;
    return first.find('\n') == std::string::npos;
  });
  // The callback cuts the stream on purpose, so success is judged by the line received and the
  // transfer's error serves only the message.
  ASSERT_NE(first.find('\n'), std::string::npos) << streamed.response.status << " " << (streamed.error ? streamed.error->message : "");
  // Anything after the line break may be the start of the next object and would spoil the parse.
  Json sample = Json::parse(first.substr(0, first.find('\n')));
  EXPECT_TRUE(sample["up"].is_number_unsigned() && sample["down"].is_number_unsigned()) << first;
  stop = true;
  download.join();
  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));
}

}  // namespace
}  // namespace zephlin::test
