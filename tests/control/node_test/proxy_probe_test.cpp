/*
 * Drives the proxy port probe through SOCKS5 and HTTP CONNECT handshakes against scripted servers
 * on loopback, and checks how two latency samples become a result row and its JSON. Each handshake
 * case starts its own server, whose script records the client's bytes in a shared, locked buffer
 * and sends a canned reply. The probe's status is then compared with the expected message, and the
 * recorded bytes with the expected request where the case gives one. A fake net probe supplies the
 * name lookups, with a real one behind it for the sockets.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "control/node_test/node_test.hpp"
#include "util/rec.hpp"
#include "platform/linux/posix_net_probe.hpp"
#include "support/fake_net_probe.hpp"
#include "support/scripted_socket_server.hpp"

namespace zephlin::node_test {
namespace {

// The rows as the test command answers them.
std::string rows_json(const std::vector<NodeTestRow>& rows) { return util::dump_compact(util::rec::write(rows)); }
using Server = test::ScriptedTcpServer;

struct Case {
  const char* what;
  std::string scheme;
  std::optional<std::string> user, password;
  Server::Script script;
  std::string want;            // "" for success
  std::string client_sent;     // what the server saw, in order ("" not checked)
};

// Records everything the client sent during one script.
struct Seen {
  // The script adds bytes while the test thread is still inside the probe call, so access during a
  // script needs the lock.
  std::mutex m;
  std::string bytes;
  void add(const std::string& b) {
    std::lock_guard g(m);
    bytes += b;
  }
};

TEST(ProxyProbe, HandshakeOutcomes) {
  Seen seen;
  // Reads exactly expect bytes before replying: a SOCKS greeting is 3 bytes when one method is
  // offered and 4 when two are.
  auto answer = [&](std::size_t expect, std::string reply) {
    return [&seen, expect, reply](int fd) {
      seen.add(Server::read_exact(fd, expect));
      Server::write_all(fd, reply);
    };
  };
  // Chooses method 2, username and password, and then reads the credentials. Their length is
  // version, user length, user, password length, password: "bob" without a password is 1 + 1 + 3 +
  // 1 + 0 = 6 bytes, "bob" with "pw" is 8.
  auto socks_auth = [&](std::size_t greeting, std::size_t auth, std::string verdict) {
    return [&seen, greeting, auth, verdict](int fd) {
      seen.add(Server::read_exact(fd, greeting));
      Server::write_all(fd, std::string("\x05\x02", 2));
      seen.add(Server::read_exact(fd, auth));
      Server::write_all(fd, verdict);
    };
  };
  auto http = [&](std::string reply) {
    return [&seen, reply](int fd) {
      seen.add(Server::read_some(fd));
      Server::write_all(fd, reply);
    };
  };
  // g0 offers only "no authentication", g2 offers that and username/password. The explicit lengths
  // are needed because the zero byte inside would end a plain C string early.
  const std::string g0("\x05\x01\x00", 3), g2("\x05\x02\x00\x02", 4);
  // A user without a password still counts as credentials: SOCKS sends a zero password length, and
  // HTTP encodes "a:" as YTo=. A 256-byte user does not fit the one-byte length field, so the
  // client stops after the greeting and the server has seen g2 alone. An HTTP reply without a
  // status line is reported as status 0.
  const std::vector<Case> cases = {
      {"socks without auth", "socks", {}, {}, answer(3, std::string("\x05\x00", 2)), "", g0},
      {"socks wants auth, user without password", "socks", "bob", {}, socks_auth(4, 6, std::string("\x01\x00", 2)), "",
       g2 + std::string("\x01\x03" "bob" "\x00", 6)},
      {"socks auth refused", "socks", "bob", "pw", socks_auth(4, 8, std::string("\x01\x01", 2)),
       "SOCKS5 认证失败：用户名或密码错误", ""},
      {"socks no acceptable method, none offered", "socks", {}, {}, answer(3, std::string("\x05\xFF", 2)),
       "SOCKS5 服务端要求认证，但未提供凭据", ""},
      {"socks no acceptable method, offered", "socks", "u", "p", answer(4, std::string("\x05\xFF", 2)),
       "SOCKS5 服务端拒绝所提供的认证方式", ""},
      {"socks gssapi", "socks", {}, {}, answer(3, std::string("\x05\x01", 2)), "SOCKS5 服务端要求不支持的认证方式 0x01", ""},
      {"not socks", "socks", {}, {}, answer(3, std::string("\x04\x00", 2)), "服务端未按 SOCKS5 应答", ""},
      {"socks closes", "socks", {}, {}, answer(3, ""), "SOCKS5 握手读取失败: 连接已关闭", ""},
      {"socks user too long", "socks", std::string(256, 'u'), {}, answer(4, std::string("\x05\x02", 2)), "凭据过长", g2},
      {"http 200", "http", {}, {}, http("HTTP/1.1 200 Connection established\r\n\r\n"), "",
       "CONNECT check.test:80 HTTP/1.1\r\nHost: check.test:80\r\n\r\n"},
      {"http with credentials", "http", "a", {}, http("HTTP/1.0 200 OK\r\n\r\n"), "",
       "CONNECT check.test:80 HTTP/1.1\r\nHost: check.test:80\r\nProxy-Authorization: Basic YTo=\r\n\r\n"},
      {"http 407", "http", {}, {}, http("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
       "HTTP 代理认证失败：用户名或密码错误", ""},
      {"http 403", "http", {}, {}, http("HTTP/1.1 403 Forbidden\r\n\r\n"), "HTTP CONNECT 返回异常状态码 403", ""},
      {"http closes", "http", {}, {}, http(""), "HTTP CONNECT 返回异常状态码 0", ""},
      {"http garbage", "http", {}, {}, http("hello"), "HTTP CONNECT 返回异常状态码 0", ""},
  };
  auto posix = platform::make_posix_net_probe();
  test::FakeNetProbe net;
  // A plain pointer: posix keeps ownership and is declared first so that it outlives net.
  net.real = posix.get();
  net.names["proxy.test"] = {"127.0.0.1"};
  for (const auto& c : cases) {
    {
      // The buffer is shared by the whole table, so bytes left from the case before would spoil
      // the comparison.
      std::lock_guard g(seen.m);
      seen.bytes.clear();
    }
    // Declared outside the block because the result is read after the server has been destroyed,
    // as are the recorded bytes.
    std::optional<util::Status> got;
    {
      Server server(c.script);
      got = probe_proxy_port(net, c.scheme, "proxy.test", static_cast<std::uint16_t>(server.port()), c.user, c.password,
                             "check.test");
    }
    // Success maps to an empty string, which is what an empty want stands for.
    EXPECT_EQ(got->ok() ? "" : got->error(), c.want) << c.what;
    if (!c.client_sent.empty()) {
      EXPECT_EQ(seen.bytes, c.client_sent) << c.what;
    }
  }
}

TEST(ProxyProbe, AddressAndConnectFailures) {
  auto posix = platform::make_posix_net_probe();
  test::FakeNetProbe net;
  net.real = posix.get();
  // The name is not in the fake's table, so the probe ends at the lookup and the port plays no
  // part.
  auto r = probe_proxy_port(net, "socks", "nowhere.test", 1080, {}, {}, "check.test");
  EXPECT_EQ(r.error(), "地址解析失败");
  net.names["closed.test"] = {"127.0.0.1"};
  // The server lives only long enough to be given a port. Once it has closed, a connect to that
  // port finds no listener.
  int port = 0;
  { Server s([](int) {}); port = s.port(); }
  r = probe_proxy_port(net, "http", "closed.test", static_cast<std::uint16_t>(port), {}, {}, "check.test");
  // Only the prefix is fixed, since the rest is the reason reported for the failed connect.
  EXPECT_EQ(r.error().rfind("TCP 连接失败: ", 0), 0u) << r.error();
}

// Latency is the mean rounded down, (120 + 141) / 2 = 130, and jitter the difference, 21. Each
// missing sample adds 50 to loss; one sample gives a quality of 0.0 and no jitter, while none
// leaves quality null too.
TEST(NodeTestRow, SampleArithmeticAndJson) {
  struct Case {
    std::optional<std::uint64_t> a, b;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{}, {}, R"({"nodeId":"n","name":"N","latency":null,"jitter":null,"loss":100,"quality":null})"},
      {80, {}, R"({"nodeId":"n","name":"N","latency":80,"jitter":null,"loss":50,"quality":0.0})"},
      {120, 141, R"({"nodeId":"n","name":"N","latency":130,"jitter":21,"loss":0,"quality":55.6})"},
      {120, 140, R"({"nodeId":"n","name":"N","latency":130,"jitter":20,"loss":0,"quality":56.3})"},
      {101, 102, R"({"nodeId":"n","name":"N","latency":101,"jitter":1,"loss":0,"quality":76.7})"},
      {0, 0, R"({"nodeId":"n","name":"N","latency":0,"jitter":0,"loss":0,"quality":100.0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_json({row_of("n", "N", c.a, c.b)}), "[" + c.json + "]");
  NodeTestRow odd = row_of("n", "N", 10, 10);
  // JSON has no NaN, so the row must write null here. The error key appears only when an error is
  // set, which is why the rows above lack it.
  odd.quality = std::numeric_limits<double>::quiet_NaN();
  odd.error = "x";
  EXPECT_EQ(rows_json({odd}), R"([{"nodeId":"n","name":"N","latency":10,"jitter":0,"loss":0,"quality":null,"error":"x"}])");
  EXPECT_EQ(rows_json({}), "[]");
}

}  // namespace
}  // namespace zephlin::node_test
