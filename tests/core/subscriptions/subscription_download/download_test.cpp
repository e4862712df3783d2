/*
 * Downloads a subscription and checks every step of it, from judging the url to decoding the body.
 * The tests start with the two small helpers that classify hosts and plan the attempts. Next,
 * fetch runs against a scripted client, where each queued result answers one request and the
 * recorded requests show what was sent. Last, the real curl client talks to servers on the
 * loopback address, directly and through a local proxy. Those tests pass a policy that permits
 * loopback, since the default one refuses it.
 */
#include "core/subscriptions/subscription_download/download.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "support/fake_http_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"
#include "support/loopback_tls.hpp"
#include "util/text/url.hpp"
#include "platform/linux/curl_http_client.hpp"

namespace zephlin::subscription_download {
namespace {

using platform::HostPolicy;
using platform::HttpErrorKind;
using platform::HttpResult;
using test::FakeHttpClient;

const HostPolicy kTestPolicy = HostPolicy::allow_loopback_for_tests();
constexpr std::uint64_t kLimit = kSubscriptionBodyLimit;

// Folds success and failure into one string. The "ok: " prefix keeps a body from being taken for
// an error text.
std::string text_of(const util::Result<FetchedSubscription>& r) { return r ? "ok: " + r->body : r.error(); }

// Judges the host by its text. Case, surrounding spaces and the brackets of an IPv6 address make
// no difference.
TEST(IsPrivateHostTest, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},        {" LocalHost ", true},       {"127.0.0.1", true},
      {"127.9.9.9", true},        {"::1", true},               {"[::1]", true},
      {"10.0.0.5", true},         {"172.16.0.1", true},        {"172.31.255.255", true},
      {"172.32.0.1", false},      {"172.15.255.255", false},   {"192.168.1.1", true},
      {"192.169.0.1", false},     {"169.254.1.1", true},       {"0.0.0.0", true},
      {"0.0.0.1", false},         {"255.255.255.255", true},   {"255.255.255.254", false},
      {"8.8.8.8", false},         {"[::]", true},              {"::", true},
      {"[fd00::1]", true},        {"[FC00::]", true},          {"[fe80::1]", false},
      {"[::ffff:127.0.0.1]", false}, {"[2001:db8::1]", false}, {"printer.local", true},
      {"Router.Internal", true},  {"app.localhost", true},     {"local", false},
      {"example.com", false},     {"localhost.example.com", false}, {"010.0.0.1", false},
      {"", false},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(is_private_host(host), expected) << "[" << host << "]";
}

// The channel and the connection state decide which routes are tried and in what order. "proxy"
// never falls back to a direct request: without a connection it has no attempts at all.
TEST(FetchAttemptsTest, ChannelAndConnection) {
  struct Case {
    std::string channel;
    bool connected;
    std::vector<bool> via_proxy;
  };
  // The other channel values in the table, "direct", "Proxy" and the empty one, try the direct
  // route first and add the proxy only while connected. The comparison is by case, so "Proxy" is
  // not the proxy channel.
  const std::vector<Case> cases = {
      {"proxy", true, {true}},         {"proxy", false, {}},
      {"direct", true, {false, true}}, {"direct", false, {false}},
      {"Proxy", false, {false}},       {"", true, {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel + (c.connected ? " up" : " down"));
    auto attempts = fetch_attempts(c.channel, c.connected, 7891);
    // Must stop on a mismatch, because the loop indexes both lists with the length of the first.
    ASSERT_EQ(attempts.size(), c.via_proxy.size());
    for (size_t i = 0; i < attempts.size(); ++i) {
      EXPECT_EQ(attempts[i].via_local_proxy, c.via_proxy[i]);
      if (attempts[i].via_local_proxy) {
        EXPECT_EQ(attempts[i].port, 7891);
      }
    }
  }
  EXPECT_EQ(local_proxy_url(7890), "http://127.0.0.1:7890");
}

// ---- scripted client ----

TEST(FetchChecksTest, RefusedBeforeAnyRequest) {
  // The checks run in a fixed order, which the rows with channel "proxy" show: a private address
  // is reported as such even when the proxy is also unavailable.
  struct Case {
    std::string url, channel;
    bool connected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ftp://example.com/sub", "direct", false, "不支持的协议: ftp，仅允许 http/https"},
      {"mailto:someone@example.com", "direct", false, "不支持的协议: mailto，仅允许 http/https"},
      {"http://192.168.1.1/sub", "direct", true, "禁止访问内网地址: 192.168.1.1"},
      {"http://10.0.0.5/", "direct", false, "禁止访问内网地址: 10.0.0.5"},
      {"http://[::1]:8080/", "direct", false, "禁止访问内网地址: [::1]"},
      {"http://printer.local/sub", "direct", false, "禁止访问内网地址: printer.local"},
      {"http://0x7f.1/", "direct", false, "禁止访问内网地址: 127.0.0.1"},
      {"http://[fd00::1]/", "direct", false, "禁止访问内网地址: [fd00::1]"},
      {"http://[::]/", "direct", false, "禁止访问内网地址: [::]"},
      {"http://LOCALHOST:9090/", "direct", false, "禁止访问内网地址: localhost"},
      {"https://example.com/sub", "proxy", false, "未连接，代理通道不可用"},
      {"http://192.168.1.1/", "proxy", false, "禁止访问内网地址: 192.168.1.1"},
      {"not a url", "direct", false, "无效的 URL: " + util::text::parse_url("not a url").error()},
      {"http://exa mple.com/", "direct", false, "无效的 URL: " + util::text::parse_url("http://exa mple.com/").error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A new client for each row, so the count below belongs to that row alone.
    FakeHttpClient client;
    EXPECT_EQ(text_of(fetch(client, c.url, c.channel, c.connected, 7890)), c.error);
    EXPECT_EQ(client.request_count(), 0u);
  }

  // The loopback allowance of the test policy covers loopback only.
  FakeHttpClient client;
  EXPECT_EQ(text_of(fetch(client, "http://10.0.0.5/", "direct", false, 7890, kTestPolicy)), "禁止访问内网地址: 10.0.0.5");
  // Queued only now, so the refused call above had no answer it could have used.
  client.push_response(200, "ok");
  EXPECT_EQ(text_of(fetch(client, "http://127.0.0.1:1/", "direct", false, 7890, kTestPolicy)), "ok: ok");
}

// The client receives the parsed form of the url, not the text that was typed: outer spaces are
// gone, and scheme and host are in lower case.
TEST(FetchChecksTest, PublicLookingHostsReachTheClient) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTPS://Example.COM/a?b=1", "https://example.com/a?b=1"},
      {"  http://172.32.0.1/x  ", "http://172.32.0.1/x"},
      {"http://[fe80::1]/", "http://[fe80::1]/"},  // not private by the text test; the client decides
  };
  for (const auto& [url, sent] : cases) {
    FakeHttpClient client;
    client.push_response(200, "body");
    EXPECT_EQ(text_of(fetch(client, url, "direct", false, 7890)), "ok: body");
    ASSERT_EQ(client.request_count(), 1u);
    EXPECT_EQ(client.requests()[0].url, sent);
  }
}

// The 403 on the direct route leads to a second attempt through the proxy, and both requests must
// carry the same headers, limit and policy.
TEST(FetchRequestTest, HeadersLimitsAndProxy) {
  FakeHttpClient client;
  client.push_response(403, "no");
  client.push_response(200, "via proxy");
  auto r = fetch(client, "https://sub.example.com/s", "direct", true, 7891);
  EXPECT_EQ(text_of(r), "ok: via proxy");
  auto reqs = client.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].proxy.has_value());
  EXPECT_EQ(reqs[1].proxy, "http://127.0.0.1:7891");
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.user_agent, kSubscriptionUserAgent);
    ASSERT_EQ(q.headers.size(), 1u);
    EXPECT_EQ(q.headers[0].first, "Accept");
    EXPECT_EQ(q.headers[0].second, "text/plain, application/json, application/yaml, */*");
    EXPECT_EQ(q.max_body_bytes, kLimit);
    // A range and not an exact value: a timeout reduced by the time already spent still passes, as
    // long as less than a second has gone.
    EXPECT_LE(q.timeout, std::chrono::seconds(30));
    EXPECT_GT(q.timeout, std::chrono::seconds(29));
    // No policy was passed to fetch, so this pins the default.
    EXPECT_FALSE(q.policy.permits_loopback());
  }
}

// Builds a failed result that can still carry a status, because an oversized body is reported
// differently for 200 and 404. The subject is the address or host that was refused, and it ends up
// in the message.
HttpResult error_result(HttpErrorKind kind, std::string message, std::string subject = {}, int status = 0) {
  HttpResult r;
  r.response.status = status;
  r.error = platform::HttpError{kind, std::move(message), std::move(subject)};
  return r;
}

// The client only reports where a redirect points; following it is left to fetch, which can then
// check each target first.
HttpResult redirect_to(std::string target, int status = 302) {
  HttpResult r;
  r.response.status = status;
  r.response.redirect_url = std::move(target);
  return r;
}

// No client error is set, whatever the status, so a 404 made here is a completed exchange.
HttpResult ok_result(int status, std::string body) {
  HttpResult r;
  r.response.status = status;
  r.response.body = std::move(body);
  return r;
}

// Every row is one direct attempt without a connection, so more than one request can only come
// from a followed redirect.
TEST(FetchErrorsTest, ClientOutcomesBecomeTexts) {
  struct Case {
    std::string name;
    std::vector<HttpResult> script;
    std::string expected;
    // Shows whether a redirect target was contacted. A refused target given as an address or
    // internal name stays at 1, while a name that the client itself finds to be private needs the
    // second request.
    size_t requests;
  };
  // A bad status outranks the size limit, so an oversized 404 page is reported as 404, and a
  // redirect outranks it too. Status 300 is not followed even with a target, while 301, 302, 307
  // and 308 are. The message for a private address depends on whether the first url or a redirect
  // led there. The limit applies again after decoding: half the limit in bad bytes, at three bytes
  // for each replacement, makes one and a half times the limit.
  const std::vector<Case> cases = {
      {"404", {ok_result(404, "")}, "HTTP 404 Not Found", 1},
      {"unknown status", {ok_result(599, "")}, "HTTP 599 <unknown status code>", 1},
      {"3xx without target", {ok_result(302, "")}, "HTTP 302 Found", 1},
      {"300 is not followed", {redirect_to("https://b.example.com/", 300)}, "HTTP 300 Multiple Choices", 1},
      {"too large", {error_result(HttpErrorKind::too_large, "cap", "", 200)}, "订阅内容超过 64 MB 限制", 1},
      {"too large error page", {error_result(HttpErrorKind::too_large, "cap", "", 404)}, "HTTP 404 Not Found", 1},
      {"resolved to private", {error_result(HttpErrorKind::refused_address, "policy", "10.0.0.1")},
       "禁止访问内网地址: 10.0.0.1", 1},
      {"refused by the client's text check", {error_result(HttpErrorKind::refused_host, "policy", "[fe80::1]")},
       "禁止访问内网地址: [fe80::1]", 1},
      {"redirect target resolved to private",
       {redirect_to("https://b.example.com/"), error_result(HttpErrorKind::refused_address, "policy", "192.168.0.10")},
       "重定向到内网地址被拒绝: 192.168.0.10", 2},
      {"redirect to loopback", {redirect_to("http://127.0.0.1/x")}, "重定向到内网地址被拒绝: 127.0.0.1", 1},
      {"redirect to unique local", {redirect_to("http://[fd00::1]:8080/")}, "重定向到内网地址被拒绝: [fd00::1]", 1},
      {"redirect to internal name", {redirect_to("https://router.internal/")}, "重定向到内网地址被拒绝: router.internal", 1},
      {"redirect after redirect to private",
       {redirect_to("https://b.example.com/"), redirect_to("http://10.1.1.1/", 307)},
       "重定向到内网地址被拒绝: 10.1.1.1", 2},
      {"followed redirect", {redirect_to("https://b.example.com/x", 301), ok_result(200, "moved")}, "ok: moved", 2},
      {"redirect of a too-large page is still followed",
       {[] { auto r = redirect_to("https://b.example.com/x", 308); r.error = platform::HttpError{HttpErrorKind::too_large, "cap", ""}; return r; }(),
        ok_result(200, "moved")},
       "ok: moved", 2},
      {"client text", {error_result(HttpErrorKind::timeout, "Operation timed out after 30000 milliseconds")},
       "Operation timed out after 30000 milliseconds", 1},
      {"exactly the limit", {ok_result(200, std::string(kLimit, 'a'))}, "ok: " + std::string(kLimit, 'a'), 1},
      {"one byte more", {ok_result(200, std::string(kLimit + 1, 'a'))}, "订阅内容超过 64 MB 限制", 1},
      // Within the cap as bytes, beyond it once each bad byte became U+FFFD.
      {"grows when decoded", {ok_result(200, std::string(kLimit / 2, '\xff'))}, "订阅内容超过 64 MB 限制", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient client;
    // The results are used up in this order, one for each request.
    for (const auto& s : c.script) client.push(s);
    EXPECT_EQ(text_of(fetch(client, "https://a.example.com/sub", "direct", false, 7890)), c.expected);
    EXPECT_EQ(client.request_count(), c.requests);
  }
}

// The 403 of the direct attempt is dropped once the proxy attempt has failed too, and the caller
// sees just the second text.
TEST(FetchErrorsTest, OnlyTheLastAttemptsFailureIsReported) {
  FakeHttpClient client;
  client.push_response(403, "");
  client.push_error(HttpErrorKind::connect, "Failed to connect to 127.0.0.1 port 7890");
  EXPECT_EQ(text_of(fetch(client, "https://a.example.com/", "direct", true, 7890)),
            "Failed to connect to 127.0.0.1 port 7890");
  EXPECT_EQ(client.request_count(), 2u);
}

// Five redirects are followed and a sixth is an error.
TEST(FetchErrorsTest, RedirectsFollowedAtMostFive) {
  for (int redirects : {5, 6}) {
    FakeHttpClient client;
    // Both runs send six requests. With 5 redirects the sixth request gets the final page, and
    // with 6 it gets one more redirect, which is not followed.
    for (int i = 0; i < redirects; ++i) client.push(redirect_to("https://a.example.com/" + std::to_string(i)));
    client.push_response(200, "end");
    auto r = fetch(client, "https://a.example.com/", "direct", false, 7890);
    if (redirects == 5) {
      EXPECT_EQ(text_of(r), "ok: end");
      EXPECT_EQ(client.request_count(), 6u);
      EXPECT_EQ(client.requests().back().url, "https://a.example.com/4");
    } else {
      EXPECT_EQ(text_of(r), "Maximum (5) redirects followed");
      EXPECT_EQ(client.request_count(), 6u);
    }
  }
}

// The plan header is optional and must not make a download fail: an unusable value is returned as
// empty while the body is still delivered.
TEST(FetchBodyTest, PlanHeaderAndDecoding) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body, plan, decoded;
  };
  // The header name is matched without regard to case, and the first of two equal headers wins. A
  // tab is allowed in the value, but a control character or text outside ASCII empties it. In the
  // body each bad sequence becomes U+FFFD: 0xff 0xfe gives two, while the three bytes of one
  // unfinished character give one.
  const std::vector<Case> cases = {
      {{}, "a", "", "a"},
      {{{"Subscription-Userinfo", "upload=1; total=2"}}, "a", "upload=1; total=2", "a"},
      {{{"subscription-userinfo", "upload=1;\ttotal=2"}}, "a", "upload=1;\ttotal=2", "a"},
      {{{"subscription-userinfo", "upload=1; 流量=2"}}, "a", "", "a"},
      {{{"subscription-userinfo", "upload=1\x01"}}, "a", "", "a"},
      {{{"subscription-userinfo", "a=1"}, {"subscription-userinfo", "b=2"}}, "a", "a=1", "a"},
      {{}, "\xff\xfe" "abc", "", "\xEF\xBF\xBD\xEF\xBF\xBD" "abc"},
      {{}, "\xF0\x9F\x98", "", "\xEF\xBF\xBD"},  // one replacement per maximal subpart
      {{}, "节点 ✓", "", "节点 ✓"},
  };
  for (const auto& c : cases) {
    FakeHttpClient client;
    client.push_response(200, c.body, c.headers);
    auto r = fetch(client, "https://a.example.com/", "direct", false, 7890);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->plan_header, c.plan);
    EXPECT_EQ(r->body, c.decoded);
  }
}

// ---- real client against loopback servers ----

class FetchLoopbackTest : public ::testing::Test {
 protected:
  // Registers the routes that the tests below call. The handlers keep a pointer to this fixture,
  // which is why server_ is declared last: the members they use are built before it and destroyed
  // after it.
  FetchLoopbackTest()
      : server_([this](httplib::Server& s) {
          // A request is taken as proxied when it has a Via header, so the handlers can tell the
          // two routes apart without knowing the port.
          auto count = [this](const httplib::Request& req) { (req.has_header("Via") ? proxied_hits_ : direct_hits_)++; };
          // Refuses direct requests and answers proxied ones, which forces the fallback from the
          // first attempt to the second.
          s.Get("/sub", [=](const httplib::Request& req, httplib::Response& res) {
            count(req);
            if (!req.has_header("Via")) {
              res.status = 403;
              return;
            }
            res.set_header("subscription-userinfo", "upload=1; download=2; total=3");
            res.set_content("proxied body", "text/plain");
          });
          s.Get("/open", [=](const httplib::Request& req, httplib::Response& res) {
            count(req);
            res.set_content(req.has_header("Via") ? "proxied" : "direct", "text/plain");
          });
          // A different status for each route, so the reported error shows which attempt it came
          // from.
          s.Get("/fail", [=](const httplib::Request& req, httplib::Response& res) {
            count(req);
            res.status = req.has_header("Via") ? 500 : 404;
          });
          // /hop/n redirects n times and then answers, which makes n + 1 requests: /hop/2 goes on
          // to /hop/1 and /hop/0.
          s.Get(R"(/hop/(\d+))", [=](const httplib::Request& req, httplib::Response& res) {
            count(req);
            int n = std::stoi(req.matches[1].str());
            if (n > 0)
              res.set_redirect("/hop/" + std::to_string(n - 1), 302);
            else
              res.set_content("arrived", "text/plain");
          });
          // The whole body is set at once, so its length is announced in advance. The chunked
          // route below sends the same amounts without a length.
          s.Get(R"(/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1].str()), 'x'), "application/octet-stream");
          });
          s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            size_t n = std::stoul(req.matches[1].str());
            // The server calls this again and again with the number of bytes sent so far, so n is
            // captured by value to outlive the handler.
            res.set_chunked_content_provider("application/octet-stream", [n](size_t offset, httplib::DataSink& sink) {
              if (offset >= n) {
                sink.done();
                return true;
              }
              // The last piece is shortened so that exactly n bytes go out: the test depends on a
              // difference of a single byte.
              std::string chunk(std::min<size_t>(65536, n - offset), 'y');
              return sink.write(chunk.data(), chunk.size());
            });
          });
          // Small on the wire, beyond the cap once decoded.
          s.Get(R"(/text/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1].str()), 'z'), "text/plain");
          });
          // Announces a body of 2^40 bytes and then delivers none of it. The status must be
          // reported even though the announced length is far beyond the limit.
          s.Get("/huge404", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content_provider(size_t{1} << 40, "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
          });
        }) {}

  std::string url(const std::string& path) const { return server_.url(path); }
  std::uint16_t proxy_port() const { return static_cast<std::uint16_t>(proxy_.port()); }

  std::unique_ptr<platform::HttpClient> client_ = platform::make_curl_http_client();
  // Atomic because the handlers count on the server's threads while the test body reads and
  // resets.
  std::atomic<int> direct_hits_{0}, proxied_hits_{0};
  test::LoopbackProxy proxy_;
  test::LoopbackHttpServer server_;
};

// Checks the route table with real connections: the hit counters show which routes were used, and
// the text shows whose result was returned.
TEST_F(FetchLoopbackTest, AttemptTable) {
  struct Case {
    std::string path, channel;
    bool connected;
    std::string expected;
    int direct, proxied;
  };
  // "/open" succeeds directly, so the proxy is not touched even while connected. "/fail" tries
  // both routes and reports the 500 of the second. With the proxy channel down neither counter
  // moves.
  const std::vector<Case> cases = {
      {"/sub", "direct", false, "HTTP 403 Forbidden", 1, 0},
      {"/sub", "direct", true, "ok: proxied body", 1, 1},
      {"/sub", "proxy", true, "ok: proxied body", 0, 1},
      {"/sub", "Proxy", false, "HTTP 403 Forbidden", 1, 0},
      {"/open", "direct", true, "ok: direct", 1, 0},
      {"/fail", "direct", true, "HTTP 500 Internal Server Error", 1, 1},
      {"/fail", "proxy", false, "未连接，代理通道不可用", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.channel + (c.connected ? " up" : " down"));
    // All rows run on one fixture, so both counters start again from zero for each.
    direct_hits_ = 0;
    proxied_hits_ = 0;
    auto r = fetch(*client_, url(c.path), c.channel, c.connected, proxy_port(), kTestPolicy);
    EXPECT_EQ(text_of(r), c.expected);
    EXPECT_EQ(direct_hits_.load(), c.direct);
    EXPECT_EQ(proxied_hits_.load(), c.proxied);
    if (r) {
      EXPECT_EQ(r->plan_header, c.path == "/sub" ? "upload=1; download=2; total=3" : "");
    }
  }
}

// Every hop is a request of its own, so the hits are the redirects followed plus one. /hop/6 also
// stops at 6 hits, because its sixth answer is a redirect beyond the allowed five.
TEST_F(FetchLoopbackTest, RedirectsOneAtATime) {
  struct Case {
    std::string path, channel;
    bool connected;
    std::string expected;
    int hits;
  };
  const std::vector<Case> cases = {
      {"/hop/5", "direct", false, "ok: arrived", 6},
      {"/hop/6", "direct", false, "Maximum (5) redirects followed", 6},
      {"/hop/2", "proxy", true, "ok: arrived", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.channel);
    direct_hits_ = 0;
    proxied_hits_ = 0;
    // The proxy's list of targets grows over the whole test, so only the difference belongs to
    // this row.
    auto before = proxy_.targets().size();
    EXPECT_EQ(text_of(fetch(*client_, url(c.path), c.channel, c.connected, proxy_port(), kTestPolicy)), c.expected);
    EXPECT_EQ(direct_hits_ + proxied_hits_, c.hits);
    if (c.channel == "proxy") {
      EXPECT_EQ(proxied_hits_.load(), c.hits);
      // Each hop must pass through the proxy, not just the first request.
      EXPECT_EQ(proxy_.targets().size() - before, static_cast<size_t>(c.hits));
    }
  }
}

// The limit itself is accepted and one byte more is not, with the length announced or without it.
TEST_F(FetchLoopbackTest, SizeCapWithAndWithoutLength) {
  const std::string limit = std::to_string(kLimit), over = std::to_string(kLimit + 1);
  struct Case {
    std::string path;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/size/" + limit, true, ""},
      {"/size/" + over, false, "订阅内容超过 64 MB 限制"},
      {"/chunked/" + limit, true, ""},
      {"/chunked/" + over, false, "订阅内容超过 64 MB 限制"},
      {"/text/" + over, false, "订阅内容超过 64 MB 限制"},
      {"/huge404", false, "HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = fetch(*client_, url(c.path), "direct", false, proxy_port(), kTestPolicy);
    // The error text is read only after a failure, since a successful result has none to show.
    ASSERT_EQ(r.ok(), c.ok) << (r ? "" : r.error());
    if (c.ok)
      EXPECT_EQ(r->body.size(), kLimit);
    else
      EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(FetchLoopbackTest, NameResolvingToLoopbackIsRefusedAtConnect) {
  const std::string port = std::to_string(server_.port());
  // Maps this host and port to loopback inside the client, so the test needs no name server.
  auto pinned = platform::make_curl_http_client({.resolve = {"subs.example.test:" + port + ":127.0.0.1"}});
  direct_hits_ = 0;
  // Leaves out the test policy on purpose: with loopback permitted the request would go through.
  auto r = fetch(*pinned, "http://subs.example.test:" + port + "/open", "direct", false, proxy_port());
  EXPECT_EQ(text_of(r), "禁止访问内网地址: 127.0.0.1");
  EXPECT_EQ(direct_hits_.load(), 0);
}

// The same server and url are fetched twice, and only the trusted certificates differ, so the
// second failure can be put down to verification.
TEST(FetchTlsTest, CertificatesAreVerified) {
  test::TestCertificates certs;
  test::LoopbackHttpServer server(
      std::make_unique<httplib::SSLServer>(certs.cert_file().c_str(), certs.key_file().c_str()),
      [](httplib::Server& s) {
        s.Get("/sub", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
      },
      "https");

  // Trusts the authority of the test certificates, which shows first that the server itself works.
  auto trusting = platform::make_curl_http_client({.ca_file = certs.ca_file()});
  EXPECT_EQ(text_of(fetch(*trusting, server.url("/sub"), "direct", false, 7890, kTestPolicy)), "ok: secure");

  auto system_roots = platform::make_curl_http_client();
  auto r = fetch(*system_roots, server.url("/sub"), "direct", false, 7890, kTestPolicy);
  ASSERT_FALSE(r.ok());
  // Looks for a single word, because the full sentence comes from the client and is not fixed
  // here.
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace zephlin::subscription_download
