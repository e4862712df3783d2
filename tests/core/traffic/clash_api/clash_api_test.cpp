#include "core/traffic/clash_api/clash_api.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/http_client.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http_server.hpp"
#include "util/rec.hpp"
#include "platform/linux/curl_http_client.hpp"

namespace zephlin::clash_api {
namespace {

using test::LoopbackHttpServer;
using namespace std::chrono_literals;
using test::free_port;

// ---- texts, encodings, the port rule ----

TEST(ClashApiTextTest, NameEncodingKeepsOnlyUnreservedAscii) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"节点 选择", "%E8%8A%82%E7%82%B9%20%E9%80%89%E6%8B%A9"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"a/b", "a%2Fb"},
      {"x:y?z#", "x%3Ay%3Fz%23"},
      {"100%", "100%25"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encode_name(in), want) << in;
}

TEST(ClashApiTextTest, StatusWithOwnReasonPhrases) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"},          {204, "204 No Content"},         {400, "400 Bad Request"},
      {404, "404 Not Found"},   {500, "500 Internal Server Error"}, {503, "503 Service Unavailable"},
      {418, "418 I'm a teapot"}, {299, "299 <unknown status code>"}, {599, "599 <unknown status code>"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(status_text(code), want) << code;
}

TEST(ClashApiTextTest, PortFromSettingsFallsBackInsteadOfCutting) {
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {R"({})", 9090},
      {R"({"clashPort": 7000})", 7000},
      {R"({"clashPort": 65535})", 65535},
      {R"({"clashPort": 1})", 1},
      {R"({"clashPort": 70000})", 9090},  // never 4464
      {R"({"clashPort": 0})", 9090},
      {R"({"clashPort": 18446744073709551615})", 9090},
      {R"({"clashPort": -1})", 9090},
      {R"({"clashPort": 9091.5})", 9090},
      {R"({"clashPort": 9091.0})", 9090},
      {R"({"clashPort": "9091"})", 9090},
      {R"({"clashPort": null})", 9090},
      {R"([])", 9090},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(api_port(util::Json::parse(text)), want) << text;
  // Values the program builds itself are signed integers.
  EXPECT_EQ(api_port(util::Json{{"clashPort", 9191}}), 9191);
  EXPECT_EQ(api_port(util::Json{{"clashPort", -5}}), 9090);
}

// ---- records ----

TEST(ClashApiRecordTest, ConnectionsReplies) {
  struct Case {
    std::string text;
    std::string error_prefix;  // empty: the reply reads
    std::function<void(const ClashConnectionsResponse&)> check;
  };
  const std::vector<Case> cases = {
      {R"({})", "", [](const auto& r) { EXPECT_EQ(r, ClashConnectionsResponse{}); }},
      {R"({"connections": []})", "",
       [](const auto& r) {
         ASSERT_TRUE(r.connections);
         EXPECT_TRUE(r.connections->empty());
       }},
      {R"({"downloadTotal": 5, "uploadTotal": 6, "memory": 7, "extra": [1, {"x": null}]})", "",
       [](const auto& r) {
         EXPECT_EQ(r.downloadTotal, 5u);
         EXPECT_EQ(r.uploadTotal, 6u);
         EXPECT_EQ(r.memory, 7u);
         EXPECT_FALSE(r.connections);
       }},
      {R"({"connections": [{"id": 7}, {"id": null}, {"id": {"a": [1, true]}}, {"id": "x y"}]})", "",
       [](const auto& r) {
         ASSERT_EQ(r.connections->size(), 4u);
         EXPECT_EQ((*r.connections)[0].id, "7");
         EXPECT_FALSE((*r.connections)[1].id);
         EXPECT_EQ((*r.connections)[2].id, R"({"a":[1,true]})");
         EXPECT_EQ((*r.connections)[3].id, "x y");
       }},
      {R"({"connections": [{"metadata": {"destinationPort": "8443", "sourcePort": "+8443"}},
                           {"metadata": {"destinationPort": -1, "sourcePort": 80.5}},
                           {"metadata": {"destinationPort": "", "sourcePort": "99999999999999999999"}},
                           {"metadata": {"destinationPort": 443, "sourcePort": true, "dnsMode": "x"}}]})",
       "",
       [](const auto& r) {
         const auto& c = *r.connections;
         EXPECT_EQ(c[0].metadata->destinationPort, 8443u);
         EXPECT_EQ(c[0].metadata->sourcePort, 8443u);
         EXPECT_FALSE(c[1].metadata->destinationPort);
         EXPECT_FALSE(c[1].metadata->sourcePort);
         EXPECT_FALSE(c[2].metadata->destinationPort);
         EXPECT_FALSE(c[2].metadata->sourcePort);
         EXPECT_EQ(c[3].metadata->destinationPort, 443u);
         EXPECT_FALSE(c[3].metadata->sourcePort);
       }},
      {R"({"connections": [{"chains": ["a", "b"], "rule": "final", "rulePayload": "", "start": "t",
                            "upload": 1, "download": 2, "metadata": {"host": "h", "process": "p"}}]})",
       "",
       [](const auto& r) {
         const auto& c = (*r.connections)[0];
         EXPECT_EQ(c.chains, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(c.rulePayload, "");
         EXPECT_EQ(c.metadata->host, "h");
         EXPECT_FALSE(c.metadata->network);
       }},
      // The kernel names the path "processPath".
      {R"({"connections": [{"metadata": {"processPath": "/usr/bin/curl"}}, {"metadata": {"process_path": "/bin/a"}}]})",
       "",
       [](const auto& r) {
         EXPECT_EQ((*r.connections)[0].metadata->process_path, "/usr/bin/curl");
         EXPECT_EQ((*r.connections)[1].metadata->process_path, "/bin/a");
       }},
      {R"({"connections": [{"upload": 1.5}]})", "invalid type", nullptr},
      {R"({"connections": [{"upload": -3}]})", "invalid value", nullptr},
      {R"({"connections": [{"upload": 18446744073709551616}]})", "invalid", nullptr},
      {R"({"uploadTotal": 1, "uploadTotal": 2})", "duplicate field `uploadTotal`", nullptr},
      {R"({"connections": [{"chains": ["a", 1]}]})", "invalid type", nullptr},
      {R"({"connections": [{"rule": 5}]})", "invalid type", nullptr},
      {R"({"connections": {}})", "invalid type", nullptr},
      {R"({"connections": [)", "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = util::rec::read_text<clash_api::ClashConnectionsResponse>(c.text);
    if (c.check) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      c.check(*r);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.text << ": " << r.error();
    }
  }
}

// ---- quality arithmetic ----

TEST(QualityTest, Arithmetic) {
  struct Case {
    std::uint32_t tests;
    std::vector<std::uint64_t> delays;
    QualityProbe want;
  };
  const std::vector<Case> cases = {
      {3, {80, 90, 100}, {90, 20, 62.2, 0}},
      {1, {200}, {200, std::nullopt, 60.7, 0}},
      {3, {80, 90}, {85, 10, 0.0, 33}},
      {3, {100}, {100, std::nullopt, 0.0, 66}},
      {0, {}, {}},
      {3, {}, {std::nullopt, std::nullopt, std::nullopt, 100}},
      {2, {0, 0}, {0, 0, 100.0, 0}},
      {4, {10, 20, 30, 41}, {25, 31, std::round(std::exp(-(31 * 5.0 + 25) / 400.0) * 1000.0) / 10.0, 0}},
  };
  for (const auto& c : cases) {
    auto q = quality_of(c.tests, c.delays);
    EXPECT_EQ(q.avg_ms, c.want.avg_ms) << c.tests << "/" << c.delays.size();
    EXPECT_EQ(q.jitter_ms, c.want.jitter_ms) << c.tests << "/" << c.delays.size();
    EXPECT_EQ(q.loss_pct, c.want.loss_pct) << c.tests << "/" << c.delays.size();
    ASSERT_EQ(q.score.has_value(), c.want.score.has_value());
    if (q.score) {
      EXPECT_DOUBLE_EQ(*q.score, *c.want.score);
    }
  }
}

// ---- requests on the wire ----

struct Seen {
  std::string method, target, body, auth, content_type;
};

class ClashApiWireTest : public ::testing::Test {
 public:
  ClashApiWireTest()
      : server([this](httplib::Server& s) {
          auto record = [this](const httplib::Request& req, httplib::Response& res) {
            {
              std::lock_guard lock(mu);
              seen.push_back({req.method, req.target, req.body, req.get_header_value("Authorization"),
                              req.get_header_value("Content-Type")});
            }
            reply(req, res);
          };
          s.Get(".*", record);
          s.Put(".*", record);
        }) {}

  Endpoint api() { return Endpoint{http.get(), static_cast<std::uint16_t>(server.port()), "s3cret"}; }
  Seen last() {
    std::lock_guard lock(mu);
    return seen.empty() ? Seen{} : seen.back();
  }

  std::unique_ptr<platform::HttpClient> http = platform::make_curl_http_client();
  std::mutex mu;
  std::vector<Seen> seen;
  std::function<void(const httplib::Request&, httplib::Response&)> reply = [](const auto&, auto& res) {
    res.status = 204;
  };
  LoopbackHttpServer server;
};

TEST_F(ClashApiWireTest, SelectSendsEncodedGroupAndCompactBody) {
  struct Case {
    std::string group, member, target;
  };
  const std::vector<Case> cases = {
      {"节点 选择", "香港 01", "/proxies/%E8%8A%82%E7%82%B9%20%E9%80%89%E6%8B%A9"},
      {"a-b_c.d~e", "m", "/proxies/a-b_c.d~e"},
      {"x/y", "a\"b", "/proxies/x%2Fy"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(select_proxy(api(), c.group, c.member).ok()) << c.group;
    const Seen s = last();
    EXPECT_EQ(s.method, "PUT");
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.body, util::dump_compact(util::Json{{"name", c.member}}));
    EXPECT_EQ(s.content_type, "application/json");
    EXPECT_EQ(s.auth, "Bearer s3cret");
  }
}

TEST_F(ClashApiWireTest, SelectFailureTexts) {
  reply = [](const auto&, auto& res) {
    res.status = 400;
    res.set_content(R"({"message":"Body invalid"})", "application/json");
  };
  auto r = select_proxy(api(), "节点 选择", "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), R"(Clash API PUT /proxies/节点 选择 返回 400 Bad Request (body: {"message":"Body invalid"}))");

  reply = [](const auto&, auto& res) { res.status = 299; };
  EXPECT_TRUE(select_proxy(api(), "g", "m").ok());

  auto down = select_proxy(Endpoint{http.get(), free_port(), ""}, "g", "m");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().starts_with("Clash API PUT /proxies/g 请求失败: ")) << down.error();
}

TEST_F(ClashApiWireTest, DelayQueryAndReplies) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {200, R"({"delay": 0})", 0},    {200, R"({"delay": 321})", 321}, {200, R"({"delay": 12.5})", std::nullopt},
      {200, R"({})", std::nullopt},   {200, R"({"delay": -1})", std::nullopt}, {200, "not json", std::nullopt},
      {503, R"({"delay": 5})", std::nullopt}, {200, R"({"delay": "5"})", std::nullopt},
  };
  for (const auto& c : cases) {
    reply = [&c](const auto&, auto& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    };
    EXPECT_EQ(probe_delay(api(), "a/b 节", 3000, endpoints::kConnectivityCheck), c.want) << c.body;
  }
  EXPECT_EQ(last().target,
            std::string("/proxies/a%2Fb%20%E8%8A%82/delay?url=") + endpoints::kConnectivityCheck + "&timeout=3000");
  EXPECT_EQ(last().auth, "Bearer s3cret");
}

TEST_F(ClashApiWireTest, QualityRunsTheTestsOneAfterAnother) {
  std::atomic<int> n{0};
  reply = [&n](const auto&, auto& res) {
    const int i = n++;
    if (i == 1) res.status = 503;
    else res.set_content("{\"delay\":" + std::to_string(100 + i) + "}", "application/json");
  };
  auto q = probe_quality(api(), "p", 2500, 3, endpoints::kConnectivityCheck);
  EXPECT_EQ(n.load(), 3);
  EXPECT_EQ(q.loss_pct, 33u);
  EXPECT_EQ(q.avg_ms, 101u);
  EXPECT_EQ(q.jitter_ms, 2u);
  EXPECT_EQ(q.score, 0.0);
}

TEST_F(ClashApiWireTest, ReadersStatusAndParseTexts) {
  const std::string junk(600, 'z');
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::function<std::string(ClashApiWireTest&)> run;  // the error text, or "" on success
    std::string want;
  };
  auto connections = [](ClashApiWireTest& t) {
    auto r = get_connections_json(t.api());
    return r.ok() ? std::string() : r.error();
  };
  auto fetch = [](ClashApiWireTest& t) {
    auto r = fetch_connections_async(t.api());
    return r.ok() ? std::string() : r.error();
  };
  auto proxies = [](ClashApiWireTest& t) {
    auto r = get_proxies(t.api(), 1500ms);
    return r.ok() ? std::string() : r.error();
  };
  const std::vector<Case> cases = {
      {"proxies 404", 404, "", proxies, "Clash API /proxies 返回 404 Not Found"},
      {"proxies ok", 200, R"({"proxies":{}})", proxies, ""},
      {"connections 500", 500, "", connections, "Clash API 返回 500 Internal Server Error"},
      {"connections ok", 200, R"({"connections":[]})", connections, ""},
      {"fetch 502", 502, "", fetch, "Clash API 返回 502 Bad Gateway"},
      {"fetch junk", 200, junk, fetch, ""},
  };
  for (const auto& c : cases) {
    reply = [&c](const auto&, auto& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    };
    const std::string got = c.run(*this);
    if (c.name == "fetch junk") {
      EXPECT_TRUE(got.starts_with("Clash API 响应解析失败: ")) << got;
      EXPECT_TRUE(got.ends_with("\n原始响应片段: " + junk.substr(0, 500))) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  reply = [](const auto&, auto& res) { res.set_content(R"({"connections":[{"upload":1.5}]})", "application/json"); };
  EXPECT_TRUE(connections(*this).starts_with("Clash API 响应解析失败: ")) << connections(*this);
  EXPECT_EQ(last().target, "/connections");
  EXPECT_EQ(last().auth, "Bearer s3cret");

  // The delay histories nothing reads are left out; one entry is asked for by its name.
  reply = [](const auto& req, auto& res) {
    const std::string entry = R"({"type":"URLTest","now":"香港 01","history":[{"time":"t","delay":5}],"all":["香港 01"]})";
    res.set_content(req.path == "/proxies" ? R"({"proxies":{"g":)" + entry + R"(,"香港 01":{"type":"Trojan","history":[]}}})" : entry,
                    "application/json");
  };
  auto all = get_proxies(api(), 1500ms);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, util::Json::parse(R"({"proxies":{"g":{"type":"URLTest","now":"香港 01","all":["香港 01"]},"香港 01":{"type":"Trojan"}}})"));
  auto one = get_proxy(api(), "自动 选择/1", 1500ms);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(*one, util::Json::parse(R"({"type":"URLTest","now":"香港 01","all":["香港 01"]})"));
  EXPECT_EQ(last().target, "/proxies/" + encode_name("自动 选择/1"));
  reply = [](const auto&, auto& res) { res.status = 404; };
  EXPECT_FALSE(get_proxy(api(), "gone", 1500ms).ok());

  const Endpoint down{http.get(), free_port(), ""};
  auto r1 = fetch_connections_async(down);
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(r1.error().starts_with("Clash API 请求失败: ")) << r1.error();
  auto r2 = get_proxies(down, 1500ms);
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().starts_with("Clash API /proxies 请求失败: ")) << r2.error();
}

}  // namespace
}  // namespace zephlin::clash_api
