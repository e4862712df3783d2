/*
 * Exercises the rule set download, from the checks on an address to the file on disk. A scripted
 * client covers what happens around each request: refusals before sending, request fields,
 * redirects followed one at a time and the texts made from client errors. The real curl client
 * then runs against loopback servers for the size cap, refusal at connect time and proxy routing.
 * The closing test covers the GeoSite-CN download, which tries the proxy first, then a direct
 * connection, and replaces the old file only with a compiled set.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "core/rulesets/ruleset_download/download.hpp"
#include "support/fake_http_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"
#include "support/temp_dir.hpp"
#include "platform/linux/curl_http_client.hpp"

namespace zephlin::ruleset_download {
namespace {

using platform::HostPolicy;
using platform::HttpErrorKind;
using test::FakeHttpClient;

// Folds success and failure into one string, so a single comparison checks both the outcome and
// its text.
std::string text_of(const util::Result<std::string>& r) { return r ? "ok: " + *r : r.error(); }
// Gives an empty string when nothing was sent, so a comparison fails cleanly instead of indexing
// an empty list.
std::string reqs_url(const FakeHttpClient& c) { return c.request_count() ? c.requests()[0].url : ""; }

// Leaves the proxy port unset, so requests go out directly. The default policy refuses loopback,
// so tests that use the local servers must pass their own.
Route direct_route(HostPolicy policy = HostPolicy::public_only()) {
  Route r;
  r.policy = policy;
  return r;
}

TEST(RuleSetFetchRequestTest, CompactFormatAddressesFetchTheBinaryOnes) {
  FakeHttpClient client;
  client.push_response(200, "SRS");
  ASSERT_TRUE(fetch(client, "https://cdn.example/gh/x/meta-rules-dat@meta/geo/geosite/cn.mrs", direct_route()).ok());
  // The rewrite happens inside fetch: the caller passes the ".mrs" address, and the request
  // already carries the "@sing" branch and the ".srs" ending.
  EXPECT_EQ(client.requests()[0].url, "https://cdn.example/gh/x/meta-rules-dat@sing/geo/geosite/cn.srs");
}

// Every check before the request, in order; no request may leave for any of these.
TEST(RuleSetFetchChecksTest, RefusedBeforeAnyRequest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "无效的 URL: "},
      {"not a url", "无效的 URL: "},
      {"ftp://example.com/a.txt", "不支持的协议: ftp，仅允许 http/https"},
      {"FILE:///etc/passwd", "不支持的协议: file，仅允许 http/https"},
      {"http://localhost/a", "禁止访问内网地址: localhost"},
      {"http://LOCALHOST./a", "禁止访问内网地址: localhost."},
      {"http://127.0.0.1:8080/a", "禁止访问内网地址: 127.0.0.1"},
      {"http://[::1]/a", "禁止访问内网地址: [::1]"},
      {"http://10.1.2.3/a", "禁止访问内网地址: 10.1.2.3"},
      {"http://192.168.0.1/a", "禁止访问内网地址: 192.168.0.1"},
      {"http://[fd00::1]/a", "禁止访问内网地址: [fd00::1]"},
      {"http://printer.local/a", "禁止访问内网地址: printer.local"},
      // Encoded forms read as the address they stand for.
      {"http://2130706433/a", "禁止访问内网地址: 127.0.0.1"},
      {"http://0x7f.1/a", "禁止访问内网地址: 127.0.0.1"},
      {"http://0177.0.0.1/a", "禁止访问内网地址: 127.0.0.1"},
      {"http://10.0.0.1./a", "禁止访问内网地址: 10.0.0.1"},
      {"http://%31%30.0.0.1/a", "禁止访问内网地址: 10.0.0.1"},
      {"http://0/a", "禁止访问内网地址: 0.0.0.0"},
      // Mapped and embedded forms of private addresses.
      {"http://[::ffff:10.0.0.1]/a", "禁止访问内网地址: [::ffff:a00:1]"},
      {"http://[::ffff:127.0.0.1]/a", "禁止访问内网地址: [::ffff:7f00:1]"},
      {"http://[64:ff9b::c0a8:1]/a", "禁止访问内网地址: [64:ff9b::c0a8:1]"},
      {"http://[fe80::1]/a", "禁止访问内网地址: [fe80::1]"},
      {"http://169.254.169.254/latest", "禁止访问内网地址: 169.254.169.254"},
  };
  for (const auto& [url, error] : cases) {
    SCOPED_TRACE(url);
    FakeHttpClient client;
    // A good answer is waiting, so a request that slipped past the checks would succeed and fail
    // the test.
    client.push_response(200, "x");
    auto r = fetch(client, url, direct_route());
    ASSERT_FALSE(r.ok());
    // Compared as a prefix because the table leaves out whatever detail follows the colon for an
    // invalid address.
    EXPECT_TRUE(r.error().starts_with(error)) << r.error();
    EXPECT_EQ(client.request_count(), 0u);
  }
}

TEST(RuleSetFetchChecksTest, TestPolicyLetsOnlyLoopbackThrough) {
  // The loosened policy opens loopback, by name or by literal, and nothing more: private ranges,
  // an IPv4 address mapped into IPv6 and internal names stay refused without a request.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:9/a", true},        {"http://localhost:9/a", true}, {"http://[::1]:9/a", true},
      {"http://10.0.0.1/a", false},          {"http://192.168.1.1/a", false}, {"http://[fd00::1]/a", false},
      {"http://[::ffff:10.0.0.1]/a", false}, {"http://box.internal/a", false},
  };
  for (const auto& [url, passes] : cases) {
    SCOPED_TRACE(url);
    FakeHttpClient client;
    client.push_response(200, "a");
    auto r = fetch(client, url, direct_route(HostPolicy::allow_loopback_for_tests()));
    EXPECT_EQ(r.ok(), passes) << text_of(r);
    EXPECT_EQ(client.request_count(), passes ? 1u : 0u);
  }
}

TEST(RuleSetFetchRequestTest, OneGetWithTheAgentLimitsAndNoProxy) {
  FakeHttpClient client;
  client.push_response(200, "DOMAIN,a.com\n");
  auto r = fetch(client, "https://example.com/x/meta-rules-dat@meta/a.mrs", direct_route());
  ASSERT_TRUE(r.ok()) << r.error();
  auto reqs = client.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].url, "https://example.com/x/meta-rules-dat@sing/a.srs");
  EXPECT_EQ(reqs[0].user_agent, "Zephlin/1.0");
  EXPECT_TRUE(reqs[0].headers.empty());
  EXPECT_FALSE(reqs[0].proxy.has_value());
  EXPECT_FALSE(reqs[0].accept_compressed);
  EXPECT_EQ(reqs[0].max_body_bytes, std::optional<std::uint64_t>(kBodyLimit));
  // A range rather than an exact value: the limit is 30 seconds, and up to one second of it may
  // already be spent when the request is built.
  EXPECT_LE(reqs[0].timeout.count(), 30000);
  EXPECT_GT(reqs[0].timeout.count(), 29000);

  Route via;
  via.local_proxy_port = 7890;
  client.push_response(200, "x");
  ASSERT_TRUE(fetch(client, "https://example.com/a", via).ok());
  // The fake client still holds the earlier direct request, so the proxied one is the last in its
  // list.
  EXPECT_EQ(client.requests().back().proxy, std::optional<std::string>("http://127.0.0.1:7890"));
}

TEST(RuleSetFetchErrorsTest, ClientOutcomesBecomeTexts) {
  struct Case {
    std::string name;
    std::function<void(FakeHttpClient&)> script;
    std::string expected;
  };
  // The returned function captures by copy, since the parameters are gone by the time the case
  // loop calls it.
  auto error = [](HttpErrorKind k, std::string m, std::string subject = {}) {
    return [=](FakeHttpClient& c) { c.push_error(k, m, subject); };
  };
  // A failing status is reported with its standard phrase, or a placeholder where none exists, as
  // for 599. Errors without a status get the fetch-failed prefix, while a transfer that breaks
  // after a 200 head shows the client's message alone.
  const std::vector<Case> cases = {
      {"404", [](FakeHttpClient& c) { c.push_response(404, "gone"); }, "HTTP 404 Not Found"},
      {"599", [](FakeHttpClient& c) { c.push_response(599, ""); }, "HTTP 599 <unknown status code>"},
      {"304 is no redirect", [](FakeHttpClient& c) { c.push_response(304, ""); }, "HTTP 304 Not Modified"},
      {"timeout", error(HttpErrorKind::timeout, "Operation timed out"), "拉取失败: Operation timed out"},
      {"resolve", error(HttpErrorKind::resolve, "Could not resolve host"), "拉取失败: Could not resolve host"},
      {"resolved to private", error(HttpErrorKind::refused_address, "refused", "10.0.0.7"),
       "禁止访问内网地址: 10.0.0.7"},
      {"declared too large",
       [](FakeHttpClient& c) {
         platform::HttpResult r;
         r.response.status = 200;
         r.error = platform::HttpError{HttpErrorKind::too_large, "big", {}};
         c.push(r);
       },
       "规则集内容超过 50 MB 限制"},
      {"large error page",
       [](FakeHttpClient& c) {
         // The status outranks the size error: an oversized page sent with a 500 is reported as
         // HTTP 500, not as a rule set over the limit.
         platform::HttpResult r;
         r.response.status = 500;
         r.error = platform::HttpError{HttpErrorKind::too_large, "big", {}};
         c.push(r);
       },
       "HTTP 500 Internal Server Error"},
      {"body broken after the head",
       [](FakeHttpClient& c) {
         platform::HttpResult r;
         r.response.status = 200;
         r.error = platform::HttpError{HttpErrorKind::transfer, "Connection reset by peer", {}};
         c.push(r);
       },
       "Connection reset by peer"},
      {"ok", [](FakeHttpClient& c) { c.push_response(200, "body"); }, "ok: body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpClient client;
    c.script(client);
    EXPECT_EQ(text_of(fetch(client, "https://example.com/a", direct_route())), c.expected);
  }
}

TEST(RuleSetFetchRedirectTest, PrivateTargetRefusedBeforeAnyRequestToIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://10.0.0.1/a", "重定向到内网地址被拒绝: 10.0.0.1"},
      {"http://[::ffff:192.168.0.9]/a", "重定向到内网地址被拒绝: [::ffff:c0a8:9]"},
      {"http://localhost/a", "重定向到内网地址被拒绝: localhost"},
      {"http://nas.local/a", "重定向到内网地址被拒绝: nas.local"},
  };
  for (const auto& [target, error] : cases) {
    SCOPED_TRACE(target);
    FakeHttpClient client;
    client.push_redirect(302, target);
    // This body would come back as the result if the redirect were followed.
    client.push_response(200, "secret");
    EXPECT_EQ(text_of(fetch(client, "https://example.com/a", direct_route())), error);
    ASSERT_EQ(client.request_count(), 1u);
    EXPECT_EQ(client.requests()[0].url, "https://example.com/a");
  }
  // After a redirect an address refused at connect time is reported as the redirect's.
  FakeHttpClient client;
  client.push_redirect(301, "https://other.example/b");
  client.push_error(HttpErrorKind::refused_address, "refused", "172.16.0.4");
  EXPECT_EQ(text_of(fetch(client, "https://example.com/a", direct_route())), "重定向到内网地址被拒绝: 172.16.0.4");
}

TEST(RuleSetFetchRedirectTest, AtMostFiveFollowedOneAtATime) {
  // Five redirects take 1 + 5 = 6 requests, and request 5, counted from 0, goes to the address
  // from redirect 4. With six, the sixth answer is one redirect too many, so the count stays at 6
  // and the queued body is never asked for.
  for (int hops : {5, 6}) {
    SCOPED_TRACE(hops);
    FakeHttpClient client;
    for (int i = 0; i < hops; ++i) client.push_redirect(302, "https://example.com/" + std::to_string(i));
    client.push_response(200, "end");
    auto r = fetch(client, "https://example.com/start", direct_route());
    if (hops == 5) {
      EXPECT_EQ(text_of(r), "ok: end");
      EXPECT_EQ(client.request_count(), 6u);
      EXPECT_EQ(client.requests()[5].url, "https://example.com/4");
    } else {
      EXPECT_EQ(text_of(r), "拉取失败: Maximum (5) redirects followed");
      EXPECT_EQ(client.request_count(), 6u);
    }
  }
}

TEST(RuleSetEntryCountTest, Table) {
  // Data starting with "SRS" is estimated by size; the rows fit one entry per full 50 bytes and at
  // least one: 100 and 149 bytes give 2, 49 gives 1. Other bodies count their non-blank lines,
  // leaving out those that begin with "#". An indented "  # y" still counts, as does "payload:",
  // and invalid UTF-8 does no harm.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"SRS", 1},
      {"SRS" + std::string(97, 'x'), 2},
      {"SRS" + std::string(146, 'x'), 2},
      {"SRS" + std::string(46, 'x'), 1},
      {"SR", 1},
      {"", 0},
      {"a\r\n\r\n# x\n  # y\nb\n", 3},
      {"payload:\n  - a.com\n", 2},
      {"\n\n  \n", 0},
      {"a\xff\nb", 2},
      {"#only\n", 0},
  };
  for (const auto& [body, n] : cases) EXPECT_EQ(count_entries(body), n) << body.size() << " bytes";
}

// ---- the real client against loopback servers ----

class RuleSetFetchLoopbackTest : public ::testing::Test {
 protected:
  RuleSetFetchLoopbackTest()
      : server_([this](httplib::Server& s) {
          // The body is set as a whole, so the response declares its length; the chunked route
          // below sends the same number of bytes without declaring one.
          s.Get(R"(/size/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits_;
            res.set_content(std::string(std::stoul(req.matches[1].str()), 'x'), "application/octet-stream");
          });
          s.Get(R"(/chunked/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits_;
            size_t n = std::stoul(req.matches[1].str());
            // Called repeatedly with the number of bytes sent so far. Pieces are at most 1 MiB,
            // the last one is cut to what remains, and reaching n ends the body.
            res.set_chunked_content_provider("application/octet-stream", [n](size_t offset, httplib::DataSink& sink) {
              if (offset >= n) {
                sink.done();
                return true;
              }
              std::string chunk(std::min<size_t>(1 << 20, n - offset), 'y');
              return sink.write(chunk.data(), chunk.size());
            });
          });
          s.Get("/to-private", [this](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            res.set_redirect("http://10.0.0.1/a", 302);
          });
          // Tells the client which way it came: a request that passed through a proxy is
          // recognised by its Via header.
          s.Get("/via", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits_;
            res.set_content(req.has_header("Via") ? "proxied" : "direct", "text/plain");
          });
        }) {}

  std::unique_ptr<platform::HttpClient> client_ = platform::make_curl_http_client();
  // Atomic because the handlers run on the server's threads. It is declared before server_, so it
  // is destroyed after it and the handlers do not outlive the counter.
  std::atomic<int> hits_{0};
  test::LoopbackProxy proxy_;
  test::LoopbackHttpServer server_;
};

TEST_F(RuleSetFetchLoopbackTest, SizeCapAtAndOneByteOverWithAndWithoutLength) {
  // The limit itself is allowed and one byte more is not. With a declared length the excess can be
  // seen in the head; the chunked case can be caught only by counting bytes as they arrive.
  const std::string at = std::to_string(kBodyLimit), over = std::to_string(kBodyLimit + 1);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/size/" + at, true}, {"/size/" + over, false}, {"/chunked/" + at, true}, {"/chunked/" + over, false}};
  for (const auto& [path, ok] : cases) {
    SCOPED_TRACE(path);
    auto r = fetch(*client_, server_.url(path), direct_route(HostPolicy::allow_loopback_for_tests()));
    ASSERT_EQ(r.ok(), ok) << (r ? "" : r.error());
    if (ok) EXPECT_EQ(r->size(), kBodyLimit);
    else EXPECT_EQ(r.error(), "规则集内容超过 50 MB 限制");
  }
}

TEST_F(RuleSetFetchLoopbackTest, RedirectToPrivateNeverReachesIt) {
  auto r = fetch(*client_, server_.url("/to-private"), direct_route(HostPolicy::allow_loopback_for_tests()));
  EXPECT_EQ(text_of(r), "重定向到内网地址被拒绝: 10.0.0.1");
  // One hit means the server answered the redirect and got no second request.
  EXPECT_EQ(hits_.load(), 1);
}

TEST_F(RuleSetFetchLoopbackTest, NameResolvingToLoopbackIsRefusedInProduction) {
  const std::string port = std::to_string(server_.port());
  // Curl's resolve entry, "host:port:address", pins a public-looking name to loopback without DNS.
  // The name passes the check on the address text, so the refusal has to come when the connection
  // is made, before the server sees a request.
  auto pinned = platform::make_curl_http_client({.resolve = {"rules.example.test:" + port + ":127.0.0.1"}});
  auto r = fetch(*pinned, "http://rules.example.test:" + port + "/via", direct_route());
  EXPECT_EQ(text_of(r), "禁止访问内网地址: 127.0.0.1");
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(RuleSetFetchLoopbackTest, ThroughTheLocalProxyWhenRouted) {
  // The loopback policy is needed on both routes, because the target stays a loopback address even
  // when the request goes through the proxy.
  Route route = direct_route(HostPolicy::allow_loopback_for_tests());
  EXPECT_EQ(text_of(fetch(*client_, server_.url("/via"), route)), "ok: direct");
  route.local_proxy_port = static_cast<std::uint16_t>(proxy_.port());
  EXPECT_EQ(text_of(fetch(*client_, server_.url("/via"), route)), "ok: proxied");
}

// ---- the first GeoSite-CN download ----

TEST(GeoSiteFirstDownloadTest, ProxyThenDirectAndTheOldFileKept) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> answers;  // status 0: transfer error
    bool replaced;
    std::vector<bool> via_proxy;
  };
  // Status 200 is not enough: a body without the "SRS" mark, such as an HTML page, counts as a
  // failure and leads to the direct attempt. In the first row one request is expected, so a
  // success through the proxy must end the download.
  const std::vector<Case> cases = {
      {"proxy works", {{200, "SRS-new"}}, true, {true}},
      {"direct after proxy", {{0, ""}, {200, "SRS-new"}}, true, {true, false}},
      {"not a compiled set", {{200, "<html>"}, {200, "SRS-new"}}, true, {true, false}},
      {"both fail", {{502, ""}, {200, "XX"}}, false, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / "rulesets/geosite-cn.srs", "SRS-old");
    FakeHttpClient client;
    for (const auto& [status, body] : c.answers) {
      if (status == 0) client.push_error(HttpErrorKind::connect, "refused");
      else client.push_response(status, body);
    }
    download_builtin_geosite(client, dir.path(), 7890, "https://example.com/geosite-cn.srs");
    EXPECT_EQ(reqs_url(client), "https://example.com/geosite-cn.srs");
    EXPECT_EQ(test::read_file(dir / "rulesets/geosite-cn.srs"), c.replaced ? "SRS-new" : "SRS-old");
    // The temporary file must be gone after success and failure alike.
    EXPECT_FALSE(std::filesystem::exists(dir / "rulesets/geosite-cn.srs.tmp"));
    auto reqs = client.requests();
    ASSERT_EQ(reqs.size(), c.via_proxy.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].proxy.has_value(), c.via_proxy[i]);
      if (reqs[i].proxy) { EXPECT_EQ(*reqs[i].proxy, "http://127.0.0.1:7890"); }
      // Each attempt may take up to 60 seconds here, twice the limit checked for an ordinary
      // fetch.
      EXPECT_EQ(reqs[i].timeout.count() <= 60000, true);
    }
  }
}

}  // namespace
}  // namespace zephlin::ruleset_download
