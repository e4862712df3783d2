// The desktop side's requests to the daemon and the texts it turns their failures into.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/kernel/daemon/client.hpp"
#include "core/kernel/daemon/daemon.hpp"
#include "core/kernel/daemon/daemon_fixture.hpp"
#include "core/kernel/daemon/server.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/tcp_loopback.hpp"

namespace zephlin::daemon {
namespace {
using nlohmann::json;

// The daemon's server on a real loopback port, for as many connections as the test makes.
struct LiveServer : test::HostFixture {
  explicit LiveServer(std::string server_token = "feedfacefeedfacefeedfacefeedface") : server(*host, server_token, nullptr) {
    auto l = platform::listen_loopback(0);
    listener = std::move(l).value();
    thread = std::thread([this] {
      for (;;) {
        auto conn = listener->accept(std::chrono::milliseconds(2000));
        if (stop.load()) return;
        if (conn) server.handle_request(*conn);
      }
    });
    test::write_file(runtime() / "daemon.port", std::to_string(listener->port()));
    write_token("feedfacefeedfacefeedfacefeedface");
  }
  void write_token(const std::string& t) {
    test::write_file(runtime() / "daemon.token", t);
    ::chmod((runtime() / "daemon.token").c_str(), 0600);
  }
  ~LiveServer() {
    stop.store(true);
    // Wakes the accept.
    (void)get(*client, dir / "data", "/ping", kPingTimeout);
    thread.join();
  }
  std::filesystem::path data() { return dir / "data"; }

  Server server;
  std::unique_ptr<platform::LoopbackListener> listener;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::unique_ptr<platform::HttpClient> client = platform::make_curl_http_client();
};

TEST(DaemonClient, NoPortFileIsNotReadyWithoutAnyTraffic) {
  test::TempDir dir;
  test::FakeHttpClient http;
  EXPECT_EQ(get(http, dir.path(), "/status", kStatusTimeout).error(), "内核服务未就绪");
  EXPECT_EQ(post(http, dir.path(), "/stop", json::object()).error(), "内核服务未就绪");
  EXPECT_FALSE(is_alive(http, dir.path()));
  EXPECT_FALSE(query_status(http, dir.path()).has_value());
  test::write_file(dir / "runtime" / "daemon.port", "17893");
  test::write_file(dir / "runtime" / "daemon.token", "   ");
  ::chmod((dir / "runtime" / "daemon.token").c_str(), 0600);
  EXPECT_EQ(get(http, dir.path(), "/status", kStatusTimeout).error(), "内核服务未就绪") << "a blank token";
  EXPECT_EQ(http.request_count(), 0u);
}

TEST(DaemonClient, ASilentListenerTimesOut) {
  test::TempDir dir;
  auto silent = platform::listen_loopback(0);  // never accepts, never answers
  ASSERT_TRUE(silent.ok());
  test::write_file(dir / "runtime" / "daemon.port", std::to_string((*silent)->port()));
  test::write_file(dir / "runtime" / "daemon.token", "abc");
  ::chmod((dir / "runtime" / "daemon.token").c_str(), 0600);
  auto http = platform::make_curl_http_client();
  auto r = get(*http, dir.path(), "/ping", kPingTimeout);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), "内核服务未就绪") << "the client library's own text";
  EXPECT_FALSE(is_alive(*http, dir.path()));
}

TEST(DaemonClient, AgainstTheDaemonsServer) {
  LiveServer s;
  EXPECT_TRUE(is_alive(*s.client, s.data()));
  auto st = query_status(*s.client, s.data());
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->running);
  EXPECT_FALSE(st->pid.has_value());
  auto pid = request_start(*s.client, s.data(), json{{"log", {{"level", "info"}}}});
  ASSERT_TRUE(pid.ok()) << pid.error();
  EXPECT_EQ(*pid, 40000u);
  st = query_status(*s.client, s.data());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->running);
  EXPECT_EQ(st->pid, 40000u);
  s.runner->last_child()->emit_stdout("WARN[0001] careful");
  auto logs = fetch_logs(*s.client, s.data(), 0);
  ASSERT_TRUE(logs.ok()) << logs.error();
  ASSERT_FALSE(logs->entries.empty());
  EXPECT_EQ(logs->entries.back().message, "WARN[0001] careful");
  EXPECT_EQ(logs->entries.back().level, "warn");
  auto later = fetch_logs(*s.client, s.data(), logs->seq);
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later->entries.empty());
  EXPECT_EQ(later->seq, logs->seq);
  EXPECT_TRUE(request_stop(*s.client, s.data()).ok());
  EXPECT_FALSE(query_status(*s.client, s.data())->running);

  std::filesystem::remove(s.kernel);
  EXPECT_EQ(request_start(*s.client, s.data(), json::object()).error(), "未找到内核: " + s.kernel.string());
}

TEST(DaemonClient, AWrongTokenReadsAsTheStatusLineToAGetAndTheDaemonsTextToAPost) {
  LiveServer s;
  s.write_token("0000facefeedfacefeedfacefeedface");
  EXPECT_EQ(get(*s.client, s.data(), "/status", kStatusTimeout).error(), "内核服务返回 403 Forbidden");
  EXPECT_EQ(post(*s.client, s.data(), "/stop", json::object()).error(), "forbidden");
  EXPECT_FALSE(is_alive(*s.client, s.data()));
  EXPECT_FALSE(query_status(*s.client, s.data()).has_value());
  s.write_token("feedfacefeedfacefeedfacefeedface");
  EXPECT_EQ(get(*s.client, s.data(), "/nowhere", kStatusTimeout).error(), "内核服务返回 404 Not Found");
}

// A client that connects from `source` (an address of 127.0.0.0/8) and then sends a byte now and then.
int slow_client(const std::string& source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has ended the connection (an end of stream waits to be read).
bool ended_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(DaemonServer, APingIsAnsweredWhileSlowClientsTrickle) {
  struct Case {
    const char* what;
    std::vector<std::string> sources;  // one slow client each
    std::size_t ended_at_least;
  };
  std::vector<std::string> same(40, "127.0.0.1"), spread;
  for (int i = 0; i < 40; ++i) spread.push_back("127.0.0." + std::to_string(2 + i % 5));
  const std::vector<Case> cases = {
      {"forty from the ping's own address", same, 40 - Server::kMaxPerPeer},
      {"forty from five other addresses", spread, 40 - Server::kMaxConnections},
  };
  for (const auto& c : cases) {
    test::HostFixture h;
    const std::string token = "feedfacefeedfacefeedfacefeedface";
    Server server(*h.host, token, nullptr);
    auto listener = std::move(platform::listen_loopback(0)).value();
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
      while (!stop.load()) server.accept_one(*listener, std::chrono::milliseconds(30000));
    });
    test::write_file(h.runtime() / "daemon.port", std::to_string(listener->port()));
    test::write_file(h.runtime() / "daemon.token", token);
    ::chmod((h.runtime() / "daemon.token").c_str(), 0600);
    auto http = platform::make_curl_http_client();

    std::vector<int> slow;
    for (const auto& source : c.sources) slow.push_back(slow_client(source, listener->port()));
    const bool all_connected = std::count(slow.begin(), slow.end(), -1) == 0;
    if (all_connected) {
      for (int round = 0; round < 3; ++round) {
        for (int fd : slow) (void)::send(fd, "G", 1, MSG_NOSIGNAL);
        const auto asked = std::chrono::steady_clock::now();
        auto pong = get(*http, h.dir / "data", "/ping", kPingTimeout);
        ASSERT_TRUE(pong.ok()) << c.what << ", round " << round << ": " << pong.error();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, kPingTimeout) << c.what;
      }
      const auto ended = static_cast<std::size_t>(std::count_if(slow.begin(), slow.end(), ended_by_server));
      EXPECT_GE(ended, c.ended_at_least) << c.what;
    }

    stop.store(true);
    (void)get(*http, h.dir / "data", "/ping", kPingTimeout);  // wakes the accept
    acceptor.join();
    for (int fd : slow)
      if (fd >= 0) ::close(fd);
    for (int i = 0; i < 5000 && server.active() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(server.active(), 0u) << "connection threads outlive the server";
    if (!all_connected) GTEST_SKIP() << "cannot connect from every address of 127.0.0.0/8 here (" << c.what << ")";
  }
}

platform::HttpResult answer(int status, std::string body) {
  platform::HttpResult r;
  r.response.status = status;
  r.response.body = std::move(body);
  return r;
}

TEST(DaemonClient, RepliesReadByTheirRules) {
  test::TempDir dir;
  test::write_file(dir / "runtime" / "daemon.port", "+17893\n");
  test::write_file(dir / "runtime" / "daemon.token", "t\n");
  ::chmod((dir / "runtime" / "daemon.token").c_str(), 0600);
  test::FakeHttpClient http;
  http.push(answer(200, R"({"running":true,"pid":7})"));
  auto st = query_status(http, dir.path());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->pid, 7u);
  EXPECT_FALSE(st->memMb.has_value());
  auto req = http.requests().back();
  EXPECT_EQ(req.url, "http://127.0.0.1:17893/status");
  EXPECT_EQ(req.headers.front(), (std::pair<std::string, std::string>{"x-zephlin-token", "t"}));
  EXPECT_EQ(req.timeout, kStatusTimeout);
  http.push(answer(200, R"({"pid":7})"));
  EXPECT_FALSE(query_status(http, dir.path()).has_value()) << "running is required";
  http.push(answer(200, R"([true,7,12])"));
  EXPECT_EQ(query_status(http, dir.path())->memMb, 12.0);
  http.push(answer(500, R"({"error":5})"));
  EXPECT_EQ(post(http, dir.path(), "/stop", json::object()).error(), "内核服务请求失败");
  http.push(answer(409, R"({"error":"","ok":false})"));
  EXPECT_EQ(post(http, dir.path(), "/start", json::object()).error(), "");
  http.push(answer(200, R"({"ok":true})"));
  EXPECT_EQ(request_start(http, dir.path(), json::object()).error(), "内核服务未返回 pid");
  http.push(answer(200, R"({"ok":true,"pid":"9"})"));
  EXPECT_EQ(request_start(http, dir.path(), json::object()).error(), "内核服务未返回 pid");
  EXPECT_EQ(http.requests().back().timeout, kPostTimeout);
  EXPECT_EQ(json::parse(http.requests().back().body), (json{{"config", json::object()}}));
  http.push(answer(200, R"({"lines":[{"level":"info","message":"a","at":"t"},{"level":"info","at":"t"}]})"));
  auto logs = fetch_logs(http, dir.path(), 5);
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(logs->seq, 5u) << "no seq keeps the given number";
  ASSERT_EQ(logs->entries.size(), 1u) << "an element without a message is skipped";
  EXPECT_EQ(http.requests().back().url, "http://127.0.0.1:17893/logs?after=5");
  http.push(answer(200, "not json"));
  EXPECT_FALSE(get(http, dir.path(), "/ping", kPingTimeout).ok());
}

}  // namespace
}  // namespace zephlin::daemon
