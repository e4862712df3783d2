/*
 * Checks which hosts and addresses a HostPolicy lets through, how HttpHeaders treats repeated
 * names, and how the libcurl client behaves against real servers on the loopback interface. A
 * client test usually starts a LoopbackHttpServer whose handlers write to the test's locals,
 * builds a request with loopback_get, sends it through the fixture's client and compares the
 * result with what the handlers recorded. The policy travels with each request, not with the
 * client. A failure comes back as an error with a kind beside whatever response was read, so tests
 * look at the error before they rely on the body.
 */
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"
#include "platform/linux/curl_http_client.hpp"

namespace zephlin::platform {
namespace {

using test::LoopbackHttpServer;
using test::LoopbackProxy;

// ---- pure checks ----

TEST(HostPolicyTest, HostTextByPolicy) {
  struct Case {
    std::string host;
    bool public_only, loopback_only, tests;
  };
  const std::vector<Case> cases = {
      {"example.com", true, true, true},  // names are decided on their addresses
      {"93.184.216.34", true, false, true},
      {"[2606:4700::1]", true, false, true},
      {"localhost", false, true, true},
      {"LocalHost.", false, true, true},
      {"api.localhost", false, true, true},
      {"127.0.0.1", false, true, true},
      {"127.5.6.7", false, true, true},
      {"[::1]", false, true, true},
      {"[::ffff:127.0.0.1]", false, true, true},
      {"0.0.0.0", false, false, false},
      {"10.1.2.3", false, false, false},
      {"172.16.0.1", false, false, false},
      {"172.31.255.255", false, false, false},
      {"172.32.0.1", true, false, true},
      {"192.168.1.1", false, false, false},
      {"169.254.169.254", false, false, false},
      {"224.0.0.251", false, false, false},
      {"255.255.255.255", false, false, false},
      {"198.18.0.5", true, false, true},  // fake-IP range of a local kernel
      {"[::]", false, false, false},
      {"[fd00::1]", false, false, false},
      {"[fc12::1]", false, false, false},
      {"[fe80::1]", false, false, false},
      {"[ff02::1]", false, false, false},
      {"[::ffff:10.0.0.1]", false, false, false},
      {"[::ffff:8.8.8.8]", true, false, true},
      {"[64:ff9b::c0a8:101]", false, false, false},  // NAT64 of 192.168.1.1
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostPolicy::public_only().allows_host_text(c.host), c.public_only);
    EXPECT_EQ(HostPolicy::loopback_only().allows_host_text(c.host), c.loopback_only);
    EXPECT_EQ(HostPolicy::allow_loopback_for_tests().allows_host_text(c.host), c.tests);
    // The user's own servers may sit anywhere but at no address at all.
    EXPECT_EQ(HostPolicy::user_servers().allows_host_text(c.host), !c.host.empty());
  }
}

TEST(HostPolicyTest, SocketAddresses) {
  // The same struct is reused for several addresses: inet_pton writes only sin_addr, so the family
  // set here stays valid.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.0.0.1", &v4.sin_addr);
  EXPECT_FALSE(HostPolicy::public_only().allows_address(reinterpret_cast<sockaddr*>(&v4)));
  inet_pton(AF_INET, "1.1.1.1", &v4.sin_addr);
  EXPECT_TRUE(HostPolicy::public_only().allows_address(reinterpret_cast<sockaddr*>(&v4)));
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  EXPECT_FALSE(HostPolicy::public_only().allows_address(reinterpret_cast<sockaddr*>(&v4)));
  EXPECT_TRUE(HostPolicy::allow_loopback_for_tests().allows_address(reinterpret_cast<sockaddr*>(&v4)));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // Link-local stays refused under the test policy too, which opens loopback but not the other
  // local ranges.
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  EXPECT_FALSE(HostPolicy::allow_loopback_for_tests().allows_address(reinterpret_cast<sockaddr*>(&v6)));
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  EXPECT_TRUE(HostPolicy::public_only().allows_address(reinterpret_cast<sockaddr*>(&v6)));

  // A family that is neither IPv4 nor IPv6 has no address to judge, so the answer is no. Text that
  // does not parse as an address is refused likewise.
  sockaddr unix_like{};
  unix_like.sa_family = AF_UNIX;
  EXPECT_FALSE(HostPolicy::allow_loopback_for_tests().allows_address(&unix_like));
  EXPECT_FALSE(HostPolicy::public_only().allows_address_text("not-an-address"));
}

TEST(HttpHeadersTest, CaseInsensitiveLookupInOrder) {
  // get() returns the value added first under a name, whatever its case, so "a=1" wins over the
  // later "b=2"; an absent name gives an empty optional, not an empty string.
  HttpHeaders h;
  h.add("Set-Cookie", "a=1");
  h.add("content-type", "text/plain");
  h.add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.get("Content-Type"), "text/plain");
  EXPECT_EQ(h.get("set-cookie"), "a=1");
  EXPECT_EQ(h.entries().size(), 3u) << "a repeated name keeps each value";
  EXPECT_FALSE(h.get("content-length").has_value());
}

// ---- the libcurl client against loopback servers ----

HttpRequest loopback_get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.policy = HostPolicy::allow_loopback_for_tests();
  // Bounds a hung test; tests about time replace it.
  r.timeout = std::chrono::seconds(10);
  return r;
}

class CurlClientTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one starts with a client of its own.
  std::unique_ptr<HttpClient> client = make_curl_http_client();
};

TEST_F(CurlClientTest, SendsRequestAndReadsResponse) {
  // Filled by the handler before its response goes out, so they describe the latest request once
  // send() has returned. They are declared before the server and so outlive it, which matters
  // because the handler holds references to them.
  std::string seen_ua, seen_custom, seen_body, seen_method, seen_encoding;
  LoopbackHttpServer server([&](httplib::Server& s) {
    auto handler = [&](const httplib::Request& req, httplib::Response& res) {
      seen_ua = req.get_header_value("User-Agent");
      seen_custom = req.get_header_value("X-Custom");
      seen_encoding = req.get_header_value("Accept-Encoding");
      seen_method = req.method;
      seen_body = req.body;
      // 201 instead of the usual 200 shows that the status and its reason phrase come from the
      // wire and not from a default.
      res.status = 201;
      res.set_header("Subscription-Userinfo", "upload=1");
      res.set_content("hello", "text/plain");
    };
    s.Get("/get", handler);
    s.Post("/post", handler);
    s.Put("/post", handler);
  });

  auto req = loopback_get(server.url("/get"));
  req.user_agent = "agent/1.0";
  req.headers = {{"X-Custom", "yes"}};
  auto r = client->send(req);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.response.status, 201);
  EXPECT_EQ(r.response.reason, "Created");
  EXPECT_EQ(r.response.body, "hello");
  // Sent as "Subscription-Userinfo" and looked up in lower case, so this also covers
  // case-insensitive lookup on received headers.
  EXPECT_EQ(r.response.headers.get("subscription-userinfo"), "upload=1");
  EXPECT_EQ(r.response.primary_ip, "127.0.0.1");
  EXPECT_TRUE(r.response.redirect_url.empty());
  EXPECT_EQ(seen_ua, "agent/1.0");
  EXPECT_EQ(seen_custom, "yes");
  // Searched as substrings, so the order and separators of the encoding list do not matter.
  EXPECT_NE(seen_encoding.find("gzip"), std::string::npos);
  EXPECT_NE(seen_encoding.find("br"), std::string::npos);
  EXPECT_EQ(seen_method, "GET");

  for (std::string method : {"POST", "PUT"}) {
    auto post = loopback_get(server.url("/post"));
    post.method = method;
    post.body = "{\"a\":1}";
    post.headers = {{"Content-Type", "application/json"}};
    auto pr = client->send(post);
    ASSERT_TRUE(pr.ok()) << pr.error->message;
    EXPECT_EQ(seen_method, method);
    EXPECT_EQ(seen_body, "{\"a\":1}");
  }
}

TEST_F(CurlClientTest, DecodesCompressedBodies) {
  // One repeated character compresses very well, and the exact comparison below would notice a
  // body that was cut short or left encoded.
  const std::string text(50000, 'z');
  LoopbackHttpServer server([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); });
  });
  auto r = client->send(loopback_get(server.url("/big")));
  ASSERT_TRUE(r.ok()) << r.error->message;
  // The header stays although the body is already decoded, so a caller must not decode again. It
  // also proves that the server did compress; otherwise the body check would pass on a plain
  // transfer.
  EXPECT_TRUE(r.response.headers.get("content-encoding").has_value());
  EXPECT_EQ(r.response.body, text);
}

TEST_F(CurlClientTest, HandsRedirectsBackUnfollowed) {
  int target_hits = 0;
  LoopbackHttpServer server([&](httplib::Server& s) {
    s.Get("/from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to?x=1", 302); });
    s.Get("/to", [&](const httplib::Request&, httplib::Response& res) {
      ++target_hits;
      res.set_content("arrived", "text/plain");
    });
  });
  auto r = client->send(loopback_get(server.url("/from")));
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.response.status, 302);
  // The Location header held only "/to?x=1"; the client resolves it against the request's URL. A
  // redirect counts as ok(), and the caller decides whether to send a second request.
  EXPECT_EQ(r.response.redirect_url, server.url("/to?x=1"));
  EXPECT_EQ(target_hits, 0);
}

TEST_F(CurlClientTest, SizeCapIsEnforcedWhileStreaming) {
  constexpr size_t cap = 100000;
  // Atomic because the server's thread may still be adding to it when the test reads it.
  std::atomic<size_t> endless_sent{0};
  LoopbackHttpServer server([&](httplib::Server& s) {
    s.Get(R"(/length/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1].str()), 'a'), "application/octet-stream");
    });
    s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      size_t n = std::stoul(req.matches[1].str());
      // A chunked response has no Content-Length, so the client can only find the excess by
      // counting. For n = 100000 this sends 14 chunks of 7000 and one of 2000; for 100001 the last
      // has 2001, so the cap is passed by a single byte at the very end.
      res.set_chunked_content_provider("application/octet-stream", [n](size_t offset, httplib::DataSink& sink) {
        if (offset >= n) {
          sink.done();
          return true;
        }
        std::string chunk(std::min<size_t>(7000, n - offset), 'b');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // Declares a huge length and never sends it: must be refused from the head alone.
    s.Get("/declared", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size_t{1} << 40, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    });
    // Never ends: only the cap stops it.
    s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
        std::string chunk(8192, 'c');
        endless_sent += chunk.size();
        // The bound of 50 * cap, 5000000 bytes, ends the stream even if the client ignores its
        // cap, so the test fails instead of hanging. With chunks of 8192 the cap is passed on the
        // 13th, at 106496 bytes.
        return endless_sent < 50 * cap && sink.write(chunk.data(), chunk.size());
      });
    });
  });

  struct Case {
    std::string path;
    bool ok;
    size_t body_size;
  };
  const std::vector<Case> cases = {
      {"/length/" + std::to_string(cap), true, cap},
      {"/length/" + std::to_string(cap + 1), false, 0},
      {"/chunked/" + std::to_string(cap), true, cap},
      {"/chunked/" + std::to_string(cap + 1), false, 0},
      {"/declared", false, 0},
      {"/endless", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto req = loopback_get(server.url(c.path));
    req.max_body_bytes = cap;
    // Runs of one letter would shrink when compressed; asking for plain bytes keeps the
    // transferred sizes equal to those in the table.
    req.accept_compressed = false;
    auto r = client->send(req);
    EXPECT_EQ(r.ok(), c.ok);
    // Holds for the failing cases too: the head that was read stays in the response next to the
    // error.
    EXPECT_EQ(r.response.status, 200);
    if (c.ok) {
      EXPECT_EQ(r.response.body.size(), c.body_size);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->kind, HttpErrorKind::too_large);
      EXPECT_LE(r.response.body.size(), cap);
    }
  }
  EXPECT_LT(endless_sent.load(), 50 * cap);  // the endless stream was cut, not run to its bound
}

TEST_F(CurlClientTest, PolicyRefusesBeforeAnythingIsSent) {
  std::atomic<int> hits{0};
  LoopbackHttpServer server([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("x", "text/plain");
    });
  });
  const std::string port = std::to_string(server.port());

  // Refused on the URL text.
  HttpRequest req;
  // req keeps its default policy here, which does not allow loopback.
  req.url = server.url("/");
  auto r = client->send(req);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, HttpErrorKind::refused_host);
  EXPECT_EQ(r.error->subject, "127.0.0.1");

  // A name that resolves to a refused address: caught at connect time.
  auto pinned = make_curl_http_client({.resolve = {"sub.example.test:" + port + ":127.0.0.1"}});
  // The resolve entry has libcurl's "host:port:address" form and pins the name without DNS. The
  // URL text passes the policy, since a name is judged by its addresses, so only the check on the
  // resolved address can stop this request.
  req.url = "http://sub.example.test:" + port + "/";
  r = pinned->send(req);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, HttpErrorKind::refused_address);
  // The subject is the address that was refused, not the name that led to it.
  EXPECT_EQ(r.error->subject, "127.0.0.1");
  EXPECT_EQ(hits.load(), 0);

  // The same name under the test policy goes through.
  req.policy = HostPolicy::allow_loopback_for_tests();
  // The same client now succeeds, because only the request's policy changed.
  r = pinned->send(req);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(hits.load(), 1);
}

TEST_F(CurlClientTest, InvalidRequests) {
  struct Case {
    std::string url;
    std::optional<std::string> proxy;
  };
  // The first three rows have a bad URL; the last three have a good URL and a proxy with an
  // unsupported or missing scheme. The kind must be invalid_request and not connect, which shows
  // that they are turned down on their text.
  const std::vector<Case> cases = {
      {"not a url", std::nullopt},
      {"ftp://127.0.0.1/file", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"http://127.0.0.1:1/", std::string("ftp://127.0.0.1:21")},
      {"http://127.0.0.1:1/", std::string("socks4://127.0.0.1:1080")},
      {"http://127.0.0.1:1/", std::string("nonsense")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.proxy.value_or(""));
    auto req = loopback_get(c.url);
    req.proxy = c.proxy;
    auto r = client->send(req);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, HttpErrorKind::invalid_request);
    EXPECT_FALSE(r.error->message.empty());
  }
}

TEST_F(CurlClientTest, ConnectionFailuresCarryTheClientsText) {
  // A port nobody listens on: bind, note it, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the kernel picks a free port; getsockname then reads back which one
  // it was.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  auto r = client->send(loopback_get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, HttpErrorKind::connect);
  EXPECT_FALSE(r.error->message.empty());

  LoopbackHttpServer slow([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      res.set_content("late", "text/plain");
    });
  });
  auto req = loopback_get(slow.url("/"));
  // Runs out while the handler is still in its 600 ms sleep. The connection itself was made, so
  // the kind is timeout and not connect.
  req.timeout = std::chrono::milliseconds(100);
  r = client->send(req);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, HttpErrorKind::timeout);
}

TEST_F(CurlClientTest, ProxyIsUsedOnlyWhenAsked) {
  LoopbackHttpServer server([](httplib::Server& s) {
    s.Get("/via", [](const httplib::Request& req, httplib::Response& res) {
      // The Via header tells the two paths apart: the HTTP proxy adds it, while a SOCKS5 proxy
      // only relays bytes, so the SOCKS case below also reads "direct".
      res.set_content(req.has_header("Via") ? "proxied" : "direct", "text/plain");
    });
  });
  LoopbackProxy proxy;

  // The environment's proxy variables are ignored without an explicit proxy.
  const char* old = std::getenv("http_proxy");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  auto direct = client->send(loopback_get(server.url("/via")));
  // Restored before the first ASSERT, which would leave the test early and let the changed
  // variable reach later tests. A variable that did not exist is removed, not set to empty.
  if (old)
    ::setenv("http_proxy", saved.c_str(), 1);
  else
    ::unsetenv("http_proxy");
  ASSERT_TRUE(direct.ok()) << direct.error->message;
  EXPECT_EQ(direct.response.body, "direct");
  EXPECT_TRUE(proxy.targets().empty());

  // An explicit proxy is used, HTTP or SOCKS5 with the name resolved by the proxy.
  struct Case {
    std::string proxy_url, target, first_seen;
  };
  const std::vector<Case> cases = {
      {proxy.url(), server.url("/via"), server.url("/via")},
      {proxy.socks_url(), "http://localhost:" + std::to_string(server.port()) + "/via",
       "SOCKS5 localhost:" + std::to_string(server.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy_url);
    // The proxy's log grows across the cases, so each case checks for one more entry than before;
    // that also makes back() valid.
    auto before = proxy.targets().size();
    auto req = loopback_get(c.target);
    req.proxy = c.proxy_url;
    auto via = client->send(req);
    ASSERT_TRUE(via.ok()) << via.error->message;
    EXPECT_EQ(via.response.body, c.proxy_url.starts_with("http:") ? "proxied" : "direct");
    ASSERT_EQ(proxy.targets().size(), before + 1);
    EXPECT_EQ(proxy.targets().back(), c.first_seen);
  }

  // Under the production policy the proxy's own loopback address is allowed (the caller chose it),
  // and the target name goes to the proxy unresolved; this proxy refuses non-loopback targets.
  HttpRequest production;
  production.url = "http://subscriptions.example.test/list";
  production.proxy = proxy.url();
  auto refused = client->send(production);
  // An HTTP error status is not a transport error: the 403 arrives as a normal response with ok()
  // true.
  ASSERT_TRUE(refused.ok()) << refused.error->message;
  EXPECT_EQ(refused.response.status, 403);
  EXPECT_EQ(proxy.targets().back(), "http://subscriptions.example.test/list");
}

TEST_F(CurlClientTest, StreamsChunksUntilTheCallerStops) {
  LoopbackHttpServer server([](httplib::Server& s) {
    s.Get("/traffic", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
        // Ends the stream if the client never stops. At 18 bytes every 2 ms the bound takes over
        // 22 seconds to reach, far longer than either stream below should run.
        if (offset > 200000) return false;
        std::string line = "{\"up\":1,\"down\":2}\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return sink.write(line.data(), line.size());
      });
    });
  });
  auto req = loopback_get(server.url("/traffic"));
  req.timeout = std::chrono::milliseconds(0);
  req.accept_compressed = false;  // a compressing server would hold the chunks back
  std::string got;
  int status_seen = 0;
  auto r = client->stream(req, [&](const HttpResponse& head, std::string_view chunk) {
    status_seen = head.status;
    got.append(chunk);
    // Returning false stops the transfer, which is reported as cancelled. With whole lines of 18
    // bytes that is after the 12th, at 216 bytes; chunks need not match lines, so the checks ask
    // only for at least 200.
    return got.size() < 200;
  });
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, HttpErrorKind::cancelled);
  EXPECT_EQ(status_seen, 200);
  EXPECT_GE(got.size(), 200u);
  EXPECT_TRUE(got.starts_with("{\"up\":1,\"down\":2}\n"));
  // Streamed data goes to the callback alone and is not collected in the body as well.
  EXPECT_TRUE(r.response.body.empty());

  // The cancel flag stops a stream from another thread.
  std::atomic<bool> cancel{false};
  // The request holds only a pointer, so the flag must outlive the stream.
  req.cancel = &cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel = true;
  });
  // This callback never asks to stop, so a cancelled result can only come from the flag.
  r = client->stream(req, [](const HttpResponse&, std::string_view) { return true; });
  // Joined before the ASSERT, because destroying a std::thread that is still joinable ends the
  // process.
  stopper.join();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, HttpErrorKind::cancelled);
}

}  // namespace
}  // namespace zephlin::platform
