/*
 * Drives whole kernels in-process over real loopback sockets and their HTTP control API. The
 * RunningKernel fixture starts helper servers first, writes their ports into a JSON config,
 * decodes it, and creates and starts a kernel from it. A test then opens a client socket to an
 * inbound, lets the route rules choose an outbound, and checks the bytes that come back, the
 * helper servers' accept counts, the API's JSON and the captured log. Later tests build smaller
 * kernels of their own for the cache file, DNS, a WireGuard endpoint and urltest rounds. Listening
 * ports are configured as 0, so a kernel has to be started before its ports can be asked for.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "kernel/kernel.hpp"
#include "kernel_test_support.hpp"

namespace zephlin::kernel {
namespace {

using namespace testing;

// Goes into the config as the API secret and into the clients' Authorization headers, so both
// sides have to keep using this one constant.
const char* kSecret = "test-secret";

// One kernel with a mixed inbound, direct/block/socks outbounds and a selector in front.
class RunningKernel : public ::testing::Test {
 protected:
  // The helper servers come first because their ports are written into the config below. An ASSERT
  // that fails here leaves the later members null, which is why TearDown checks kernel_ before
  // using it.
  void SetUp() override {
    upstream_ = std::make_unique<LoopbackServer>(socks5_handler(true));
    second_ = std::make_unique<LoopbackServer>(socks5_handler(false));
    web_ = std::make_unique<LoopbackServer>(http_connect_handler);
    echo_ = std::make_unique<LoopbackServer>(echo_handler);
    // Rules are tried in order, and tests rely on their positions: counting from 0, the sniff rule
    // is 0, the blocked.test reject is 3 and the override rule is 12, 13 in all. Inserting or
    // moving one changes the "match[3]" log lines and the /rules checks. The two inbound rules sit
    // before the domain rules, so traffic from chain-in and web-in leaves by its own outbound
    // whatever its target. What no rule settles goes to the selector "proxy", which starts on
    // "direct".
    OJson cfg = {
        {"log", {{"level", "debug"}}},
        {"inbounds",
         {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}},
          {{"type", "mixed"}, {"tag", "mixed-auth"}, {"listen", "127.0.0.1"}, {"listen_port", 0},
           {"users", {{{"username", "alice"}, {"password", "pw"}}}}},
          {{"type", "mixed"}, {"tag", "chain-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}},
          {{"type", "mixed"}, {"tag", "web-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}}},
        {"outbounds",
         {{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"direct", "upstream"}}},
          {{"type", "socks"}, {"tag", "upstream"}, {"server", "127.0.0.1"}, {"server_port", upstream_->port()},
           {"username", "u"}, {"password", "p"}},
          {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"fast", "slow"}}, {"interval", "10m"}},
          {{"type", "vmess"}, {"tag", "fast"}, {"server", "192.0.2.1"}, {"server_port", 443}, {"uuid", "u"}},
          {{"type", "trojan"}, {"tag", "slow"}, {"server", "192.0.2.2"}, {"server_port", 443}, {"password", "p"}},
          {{"type", "socks"}, {"tag", "chained"}, {"server", "127.0.0.1"}, {"server_port", second_->port()},
           {"detour", "upstream"}},
          {{"type", "http"}, {"tag", "webproxy"}, {"server", "127.0.0.1"}, {"server_port", web_->port()},
           {"username", "u"}, {"password", "p"}},
          {{"type", "direct"}, {"tag", "direct"}},
          {{"type", "block"}, {"tag", "block"}}}},
        {"route",
         {{"final", "proxy"},
          {"rules",
           {{{"port", 8443}, {"action", "sniff"}},
            {{"inbound", "chain-in"}, {"action", "route"}, {"outbound", "chained"}},
            {{"inbound", "web-in"}, {"action", "route"}, {"outbound", "webproxy"}},
            {{"domain_suffix", "blocked.test"}, {"action", "reject"}},
            {{"domain", "via-socks.test"}, {"action", "route"}, {"outbound", "upstream"}},
            {{"domain", "via-vmess.test"}, {"action", "route"}, {"outbound", "fast"}},
            {{"domain_regex", "^re[0-9]+\\.test$"}, {"action", "route"}, {"outbound", "block"}},
            {{"domain", "localhost"}, {"port", 9}, {"action", "resolve"}},
            {{"ip_cidr", "127.0.0.0/8"}, {"port", 9}, {"action", "reject"}},
            {{"rule_set", "geosite_cn"}, {"action", "reject"}},
            {{"network", "tcp"}, {"port", 53}, {"action", "hijack-dns"}},
            {{"process_name", "kernel_tests"}, {"port", 7}, {"action", "reject"}},
            {{"domain", "override.test"}, {"action", "route-options"}, {"override_address", "127.0.0.1"},
             {"override_port", echo_->port()}}}},
          {"rule_set",
           {{{"type", "local"}, {"tag", "geosite_cn"}, {"format", "binary"}, {"path", fixtures_dir() + "/geosite-cn.srs"}}}}}},
        {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:0"}, {"secret", kSecret}}}}},
    };
    // The result holds either a Config or a LoadError. The message after << is evaluated only when
    // the assertion fails, so std::get<LoadError> does not throw on success.
    auto c = decode_config(cfg, "test.json");
    ASSERT_TRUE(std::holds_alternative<Config>(c)) << std::get<LoadError>(c).message;
    Kernel::Options o;
    o.color = false;
    // Scripted results for the two members of "auto". Their servers are not reachable helpers like
    // the others, so the urltest group gets 40 for "fast" and 90 for "slow" from here.
    o.switches.delays = TestSwitches::parse_delays("fast=40,slow=90");
    // The kernel may log from its own threads while a test reads the text, so the append takes the
    // same lock as logs(). The lambda holds a bare this, which ties the sink to the fixture's
    // lifetime.
    o.line_sink = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_ += line;
    };
    // Options are moved in, so the delays and the sink have to be set before this call. Failure
    // comes back as a string in the same variant.
    auto k = Kernel::create(std::get<Config>(std::move(c)), std::move(o));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Kernel>>(k)) << std::get<std::string>(k);
    kernel_ = std::move(std::get<std::unique_ptr<Kernel>>(k));
    // Inbounds and API were configured with port 0. The system picks the numbers when they are
    // bound, so the ports are read after start() has succeeded.
    auto st = kernel_->start();
    ASSERT_TRUE(st.ok()) << st.error();
    port_ = *kernel_->inbound_port("mixed-in");
    auth_port_ = *kernel_->inbound_port("mixed-auth");
    api_ = std::make_unique<httplib::Client>("127.0.0.1", kernel_->api_port());
    // Sent with each request of this client, so tests using api_ need no header of their own.
    // Tests of the authorization itself build a separate client.
    api_->set_default_headers({{"Authorization", std::string("Bearer ") + kSecret}});
    // Five seconds without data ends a read, so a stuck endpoint turns into a failed request and
    // not a hung test run.
    api_->set_read_timeout(5, 0);
  }
  // Stopping has to happen here, before the members are destroyed. log_mu_ and log_ are declared
  // after kernel_ and so are destroyed before it; a kernel still running at that point would log
  // into dead objects.
  void TearDown() override {
    if (kernel_) kernel_->stop();
  }
  // Returns a copy made under the lock, so the caller can search it while the kernel goes on
  // logging. Lines logged later are not in it.
  std::string logs() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }
  // A request that gets no response records a failure and yields null JSON. A status other than
  // 200 also records a failure, but the body is still parsed, and text that is not JSON throws.
  // The failures are recorded at once, so even inside an eventually() poll a single bad response
  // fails the test.
  nlohmann::json get_json(const std::string& path) {
    auto r = api_->Get(path.c_str());
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    return nlohmann::json::parse(r->body);
  }

  // Declared before kernel_ so that they are destroyed after it: the kernel's outbounds point at
  // these servers.
  std::unique_ptr<LoopbackServer> upstream_, second_, web_, echo_;
  std::unique_ptr<Kernel> kernel_;
  std::unique_ptr<httplib::Client> api_;
  uint16_t port_ = 0, auth_port_ = 0;
  std::mutex log_mu_;
  std::string log_;
};

// Plays the client side of a SOCKS5 CONNECT and turns the outcome into text the tests can compare:
// "ok", "reply N" with the server's code, "closed", "no method" or "auth failed". The host is sent
// in the domain-name form even when it is an address literal. Its length travels in one byte, so
// it must not exceed 255 bytes. On "ok" the same fd is the tunnel, and the caller still owns and
// closes it.
std::string socks5_connect(int fd, const std::string& host, uint16_t port, const std::string& user = "",
                           const std::string& pass = "") {
  bool auth = !user.empty();
  // Offers exactly one method: 2 for user and password, 0 for none. The explicit length matters
  // for the second string, which would otherwise end at its NUL and lose the method byte.
  send_all(fd, auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3));
  std::string m = recv_some(fd, 2);
  // 0xff is the server's way of saying that it accepts none of the offered methods.
  if (m.size() != 2 || m[1] == '\xff') return "no method";
  if (auth) {
    // The password exchange has a version of its own, 1, and not the 5 of the outer protocol. User
    // and password follow, with a length byte before each.
    std::string up = {1, char(user.size())};
    up += user;
    up.push_back(char(pass.size()));
    up += pass;
    send_all(fd, up);
    std::string r = recv_some(fd, 2);
    if (r.size() != 2 || r[1] != 0) return "auth failed";
  }
  // Version 5, command 1 for CONNECT, a reserved zero, then address type 3, which announces a
  // length byte and a name.
  std::string req = {5, 1, 0, 3, char(host.size())};
  req += host;
  // The port goes out high byte first: 8443 is 0x20FB, so 0x20 is sent and then 0xFB.
  req.push_back(char(port >> 8));
  req.push_back(char(port & 0xff));
  send_all(fd, req);
  std::string rep;
  // Ten bytes is a reply carrying an IPv4 address: four of header, four of address, two of port.
  // Asking only for what is still due keeps tunnel data that follows the reply in the socket for
  // the caller. An empty read ends the loop, and a refusal cut short still yields its code if two
  // bytes arrived.
  while (rep.size() < 10) {
    std::string part = recv_some(fd, 10 - rep.size());
    if (part.empty()) break;
    rep += part;
  }
  if (rep.size() < 2) return "closed";
  return rep[1] == 0 ? "ok" : "reply " + std::to_string(int(rep[1]));
}

// Each case opens its own connections and reduces what the client saw to one string. All of them
// run in order against one kernel, and the log checks at the end depend on their having run. The
// selector is left on "direct" here, so targets that no rule settles are dialled directly.
TEST_F(RunningKernel, CarriesEachClientProtocolToLoopbackServers) {
  LoopbackServer http(http_handler);
  LoopbackServer echo(echo_handler);
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http absolute form",
       [&] {
         int fd = connect_loopback(port_);
         // A plain proxy request names the full URL in its request line. The Host header
         // deliberately says something else, and the reply must still come from the server in the
         // URL.
         send_all(fd, "GET http://127.0.0.1:" + std::to_string(http.port()) + "/page HTTP/1.1\r\nHost: x\r\n\r\n");
         std::string r = recv_until_close(fd);
         ::close(fd);
         return r.substr(r.find("\r\n\r\n") + 4);
       },
       "hello /page"},
      {"connect",
       [&] {
         int fd = connect_loopback(port_);
         send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n");
         // The tunnel's reply is read before "ping" is sent, so that the second read returns the
         // echoed bytes and not the HTTP head.
         std::string head = recv_some(fd);
         send_all(fd, "ping");
         std::string r = recv_some(fd);
         ::close(fd);
         return head.substr(0, 12) + "|" + r;
       },
       "HTTP/1.1 200|ping"},
      {"socks5",
       [&] {
         int fd = connect_loopback(port_);
         std::string st = socks5_connect(fd, "localhost", echo.port());
         send_all(fd, "pong");
         std::string r = recv_some(fd);
         ::close(fd);
         return st + "|" + r;
       },
       "ok|pong"},
      {"socks5 with user and password",
       [&] {
         int fd = connect_loopback(auth_port_);
         // Uses the inbound that has a users list; the pair matches the one configured for
         // mixed-auth.
         std::string st = socks5_connect(fd, "127.0.0.1", echo.port(), "alice", "pw");
         send_all(fd, "abc");
         std::string r = recv_some(fd);
         ::close(fd);
         return st + "|" + r;
       },
       "ok|abc"},
      {"socks5 with a wrong password",
       [&] {
         int fd = connect_loopback(auth_port_);
         std::string st = socks5_connect(fd, "127.0.0.1", echo.port(), "alice", "nope");
         ::close(fd);
         return st;
       },
       "auth failed"},
      {"http proxy without credentials on an inbound with users",
       [&] {
         int fd = connect_loopback(auth_port_);
         send_all(fd, "GET http://127.0.0.1:" + std::to_string(http.port()) + "/ HTTP/1.1\r\n\r\n");
         std::string r = recv_until_close(fd);
         ::close(fd);
         return r.substr(0, 12);
       },
       "HTTP/1.1 407"},
      {"http proxy with credentials",
       [&] {
         int fd = connect_loopback(auth_port_);
         send_all(fd, "GET http://127.0.0.1:" + std::to_string(http.port()) +
                          "/auth HTTP/1.1\r\nProxy-Authorization: Basic " + base64("alice:pw") + "\r\n\r\n");
         std::string r = recv_until_close(fd);
         ::close(fd);
         return r.substr(r.find("\r\n\r\n") + 4);
       },
       "hello /auth"},
      {"socks outbound to a loopback socks server",
       [&] {
         // The count is taken as a difference because the upstream server lives as long as the
         // fixture. The name is sent to it by rule, so it accepts one connection even though the
         // client ends up with reply 5. The second tunnel names an address, matches no rule and
         // goes out directly, so the difference stays 1.
         int before = upstream_->accepted();
         int fd = connect_loopback(port_);
         // The name routes to the socks outbound; the upstream resolves it as loopback.
         std::string st = socks5_connect(fd, "via-socks.test", echo.port());
         ::close(fd);
         int fd2 = connect_loopback(port_);
         send_all(fd2, "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n");
         // Waits for the proxy's answer, so the second tunnel has been dealt with before the
         // accept count is read again.
         recv_some(fd2);
         ::close(fd2);
         return st + "|" + std::to_string(upstream_->accepted() - before);
       },
       "reply 5|1"},
      {"reject rule",
       [&] {
         // One suffix rule covers both names, and the refusal takes the form of the client's
         // protocol: reply code 2 for SOCKS5, status 403 for HTTP.
         int fd = connect_loopback(port_);
         std::string st = socks5_connect(fd, "www.blocked.test", 443);
         ::close(fd);
         int fd2 = connect_loopback(port_);
         send_all(fd2, "CONNECT a.blocked.test:443 HTTP/1.1\r\n\r\n");
         std::string r = recv_until_close(fd2);
         ::close(fd2);
         return st + "|" + r.substr(0, 12);
       },
       "reply 2|HTTP/1.1 403"},
      {"block outbound by regex",
       [&] {
         int fd = connect_loopback(port_);
         // "re42.test" fits the pattern of "re", digits and ".test". The client sees the same code
         // 2 as for a reject rule, although here the rule routes to the block outbound; the log
         // checks below tell the two apart.
         std::string st = socks5_connect(fd, "re42.test", 80);
         ::close(fd);
         return st;
       },
       "reply 2"},
      {"resolve then match the address",
       [&] {
         int fd = connect_loopback(port_);
         std::string st = socks5_connect(fd, "localhost", 9);
         ::close(fd);
         return st;
       },
       "reply 2"},
      {"binary rule set",
       [&] {
         int fd = connect_loopback(port_);
         // No rule spells this name out; the rejection comes from the compiled rule set loaded
         // from the fixtures directory.
         std::string st = socks5_connect(fd, "www.baidu.example", 80);
         ::close(fd);
         return st;
       },
       "reply 2"},
      {"hijacked dns over the stream",
       [&] {
         int fd = connect_loopback(port_);
         // Nothing needs to listen on port 53. The rule hijacks the stream, so the tunnel is
         // granted and the kernel answers the query itself.
         std::string st = socks5_connect(fd, "127.0.0.1", 53);
         // A query with id 0x1234, recursion desired and one question: the name localhost, type A,
         // class IN. The lengths are given explicitly because the header and the tail contain NUL
         // bytes. In total it is 12 + 10 + 5 = 27 bytes.
         std::string q = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + "\x09localhost" +
                         std::string("\x00\x00\x01\x00\x01", 5);
         // DNS over a stream puts a two-byte length before the message, high byte first; for these
         // 27 bytes that is 0x00 0x1b.
         send_all(fd, std::string{char(q.size() >> 8), char(q.size() & 0xff)} + q);
         std::string r = recv_some(fd);
         ::close(fd);
         bool answered = r.size() > 14 && r.substr(2, 2) == "\x12\x34" && r[9] >= 1 && r.find(std::string("\x7f\x00\x00\x01", 4)) != std::string::npos;
         return st + "|" + (answered ? "answered" : "no answer");
       },
       "ok|answered"},
      {"process of the client",
       [&] {
         int fd = connect_loopback(port_);
         // The rule names the process kernel_tests, and the client is this very program. The case
         // therefore holds only while the test binary keeps that name.
         std::string st = socks5_connect(fd, "127.0.0.1", 7);
         ::close(fd);
         return st;
       },
       "reply 2"},
      {"override address and port",
       [&] {
         int fd = connect_loopback(port_);
         std::string st = socks5_connect(fd, "override.test", 1);
         send_all(fd, "moved");
         std::string r = recv_some(fd);
         ::close(fd);
         return st + "|" + r;
       },
       "ok|moved"},
      {"malformed client input",
       [&] {
         // Three inputs and three ways to refuse. A request line with only a path gets status 400,
         // an empty SOCKS5 host is dropped without a reply, and a first byte that starts none of
         // the accepted protocols gets nothing back. That is why the expected text ends right
         // after the last bar.
         std::string out;
         int a = connect_loopback(port_);
         send_all(a, "GET /origin-form HTTP/1.1\r\nHost: x\r\n\r\n");
         out += recv_until_close(a).substr(0, 12) + "|";
         ::close(a);
         int b = connect_loopback(port_);
         out += socks5_connect(b, "", 80) + "|";
         ::close(b);
         int c = connect_loopback(port_);
         send_all(c, std::string("\x01\x02garbage", 9));
         out += recv_until_close(c);
         ::close(c);
         return out;
       },
       "HTTP/1.1 400|closed|"},
      {"protocol the kernel does not carry",
       [&] {
         int fd = connect_loopback(port_);
         // The outbound decodes and can be routed to, but a connection through it fails, which
         // reaches the client as reply 5 and not as the rule refusal, 2.
         std::string st = socks5_connect(fd, "via-vmess.test", 443);
         ::close(fd);
         return st;
       },
       "reply 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expected);
  }
  std::string l = logs();
  // The log is copied after the last case, so these lines may come from any of them. The number in
  // match[3] is the rule's position in the fixture's config.
  EXPECT_NE(l.find("inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:"), std::string::npos) << l;
  EXPECT_NE(l.find("router: match[3] domain_suffix=blocked.test => reject"), std::string::npos) << l;
  EXPECT_NE(l.find("inbound/mixed[mixed-in]: connection closed: rejected by rule"), std::string::npos);
  EXPECT_NE(l.find("using outbound/block[block]: blocked"), std::string::npos);
  EXPECT_NE(l.find("using outbound/vmess[fast]: vmess outbound is not carried by this kernel"), std::string::npos);
  EXPECT_NE(l.find("inbound/mixed[mixed-in]: inbound connection to via-socks.test:"), std::string::npos);
}

// Builds the smallest TLS ClientHello that carries a server name, from the inside out, because
// each outer length needs the finished inner part. For "hidden.blocked.test", 19 bytes, the name
// extension holds 24 bytes, the extensions block 28, the body 71, the handshake message 75 and the
// whole record 80.
std::string client_hello(const std::string& sni) {
  auto u16 = [](size_t v) { return std::string{char(v >> 8), char(v & 0xff)}; };
  // The list length counts the entry's type byte and two length bytes besides the name, hence the
  // + 3. The type byte 0 marks a host name.
  std::string name_ext = u16(sni.size() + 3) + std::string(1, '\0') + u16(sni.size()) + sni;
  std::string ext = u16(0) + u16(name_ext.size()) + name_ext;
  // In order: protocol version, 32 bytes of random, an empty session id, one cipher suite, one
  // compression method (none), then the extensions behind their total length.
  std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, '\0') + u16(2) +
                     std::string("\x00\x2f", 2) + std::string("\x01\x00", 2) + u16(ext.size()) + ext;
  // A handshake length takes three bytes. The top one is fixed at 0 and u16 fills the other two,
  // which holds for bodies under 65536 bytes.
  std::string hs = std::string(1, '\x01') + std::string(1, '\0') + u16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + u16(hs.size()) + hs;
}

// SOCKS4 fields end at a NUL within 255 bytes; a longer user id must not spill into the host name.
TEST_F(RunningKernel, Socks4FieldsLongerThanTheirBufferAreRefused) {
  LoopbackServer echo(echo_handler);
  auto request = [&](const std::string& user, const std::string& host) {
    std::string req = {4, 1, char(echo.port() >> 8), char(echo.port() & 0xff)};
    req += host.empty() ? std::string("\x7f\x00\x00\x01", 4) : std::string("\x00\x00\x00\x01", 4);
    req += user;
    req.push_back('\0');
    if (!host.empty()) {
      req += host;
      req.push_back('\0');
    }
    int fd = connect_loopback(port_);
    send_all(fd, req);
    std::string rep = recv_some(fd, 8);
    std::string out = rep.size() >= 2 ? std::to_string(static_cast<unsigned char>(rep[1])) : "closed";
    if (out == "90") {
      send_all(fd, "ping");
      out += "|" + recv_some(fd);
    }
    ::close(fd);
    return out;
  };
  struct Case {
    const char* name;
    std::string user, host, expected;  // 90 granted, 91 refused
  };
  // The limit is tried from both sides: 255 bytes pass, 256 do not. In the fourth case the id is
  // 256 letters followed by "localhost". If the reader stopped at its limit and took the rest as
  // the host, it would reach the echo server and answer 90; the expected 91 shows that the bytes
  // did not spill over.
  const std::vector<Case> cases = {
      {"address and short user id", "bob", "", "90|ping"},
      {"host name and short user id", "bob", "localhost", "90|ping"},
      {"user id of 255 bytes", std::string(255, 'u'), "localhost", "90|ping"},
      {"user id running into a host name", std::string(256, 'u') + "localhost", "unreachable.test", "91"},
      {"user id without an end, address form", std::string(400, 'u'), "", "91"},
      {"host name of 256 bytes", "bob", std::string(256, 'h'), "91"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(c.user, c.host), c.expected);
  }
  EXPECT_NE(logs().find("socks4: user id too long or not terminated"), std::string::npos);
}

// The client asks for an address, so no name is known until its first bytes are read. The proxy
// has to answer 200 first, because the ClientHello comes only after that. Sniffing then supplies
// the name, rule 3 matches its suffix, and the connection is closed without a byte; nothing has to
// listen on port 8443.
TEST_F(RunningKernel, SniffedServerNameDecidesTheRoute) {
  int fd = connect_loopback(port_);
  send_all(fd, "CONNECT 127.0.0.1:8443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(recv_some(fd).substr(0, 12), "HTTP/1.1 200");
  send_all(fd, client_hello("hidden.blocked.test"));
  EXPECT_EQ(recv_until_close(fd), "");
  ::close(fd);
  std::string l = logs();
  EXPECT_NE(l.find("router: sniffed protocol: tls, domain: hidden.blocked.test"), std::string::npos) << l;
  EXPECT_NE(l.find("router: match[3] domain_suffix=blocked.test => reject"), std::string::npos) << l;
}

TEST_F(RunningKernel, SocksOutboundCarriesDataThroughTheUpstream) {
  LoopbackServer echo(echo_handler);
  // Moves the selector off "direct", so the connection below, which no rule settles, leaves
  // through the upstream SOCKS server.
  ASSERT_EQ(api_->Put("/proxies/proxy", R"({"name":"upstream"})", "application/json")->status, 204);
  int before = upstream_->accepted();
  int fd = connect_loopback(port_);
  ASSERT_EQ(socks5_connect(fd, "127.0.0.1", echo.port()), "ok");
  send_all(fd, "through the upstream");
  EXPECT_EQ(recv_some(fd), "through the upstream");
  ::close(fd);
  // Without this the echo alone would prove nothing, since a direct connection would return the
  // same bytes.
  EXPECT_EQ(upstream_->accepted() - before, 1);
}

// The outbound "chained" names second_ as its server and "upstream" as its detour, so the bytes
// pass through upstream_, then second_, then the echo server. One new connection on each of the
// two shows that neither hop was skipped.
TEST_F(RunningKernel, DetourDialsTheServerThroughAnotherOutbound) {
  LoopbackServer echo(echo_handler);
  int first = upstream_->accepted(), second = second_->accepted();
  int fd = connect_loopback(*kernel_->inbound_port("chain-in"));
  ASSERT_EQ(socks5_connect(fd, "127.0.0.1", echo.port()), "ok");
  send_all(fd, "two hops");
  EXPECT_EQ(recv_some(fd), "two hops");
  ::close(fd);
  EXPECT_EQ(upstream_->accepted() - first, 1);
  EXPECT_EQ(second_->accepted() - second, 1);
}

TEST_F(RunningKernel, HttpOutboundTunnelsWithCredentials) {
  LoopbackServer echo(echo_handler);
  int fd = connect_loopback(*kernel_->inbound_port("web-in"));
  ASSERT_EQ(socks5_connect(fd, "127.0.0.1", echo.port()), "ok");
  send_all(fd, "via connect");
  EXPECT_EQ(recv_some(fd), "via connect");
  ::close(fd);
  // No earlier count is needed: the fixture is built anew for each test, and only the web-in rule
  // leads to this proxy.
  EXPECT_EQ(web_->accepted(), 1);
}

// The first case switches the selector and the later ones are refused. Their order matters,
// because reading "upstream" afterwards shows that no refused request changed the choice. The last
// body nests 100000 arrays around an otherwise valid name and must be refused like any malformed
// body.
TEST_F(RunningKernel, SelectingAMemberChangesNow) {
  EXPECT_EQ(get_json("/proxies/proxy")["now"], "direct");
  struct Case {
    std::string body;
    int status;
    const char* message;
  } cases[] = {{R"({"name":"upstream"})", 204, ""},
               {R"({"name":"block"})", 400, "Selector update error: not found"},
               {"not json", 400, "Body invalid"},
               // Nested past every reader's limit: refused before anything builds it.
               {"{\"name\":\"upstream\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}", 400,
                "Body invalid"}};
  for (auto& c : cases) {
    auto r = api_->Put("/proxies/proxy", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body.substr(0, 40);
    // An empty message marks a case with no body to check, which here is the 204.
    if (*c.message) {
      EXPECT_EQ(nlohmann::json::parse(r->body)["message"], c.message);
    }
  }
  EXPECT_EQ(get_json("/proxies/proxy")["now"], "upstream");
  // "direct" exists but is no selector, so the answer is 400; a name that does not exist gets 404.
  auto notsel = api_->Put("/proxies/direct", R"({"name":"x"})", "application/json");
  EXPECT_EQ(notsel->status, 400);
  EXPECT_EQ(api_->Put("/proxies/nope", R"({"name":"x"})", "application/json")->status, 404);
  auto all = get_json("/proxies");
  // GLOBAL does not appear in the config. The API lists it as a group of its own, and its current
  // choice is the route's final outbound, "proxy".
  EXPECT_EQ(all["proxies"]["GLOBAL"]["now"], "proxy");
  EXPECT_EQ(all["proxies"]["proxy"]["now"], "upstream");
  EXPECT_EQ(all["proxies"]["block"]["type"], "Reject");
  EXPECT_EQ(all["proxies"]["upstream"]["type"], "SOCKS");
}

// Probes run against a local server, so the delay is real but small. One successful probe leaves
// exactly one history entry with the same value. The table then separates requests that are
// refused as malformed (400), probes that ran and failed (503) and unknown names (404).
TEST_F(RunningKernel, DelayAgainstALoopbackUrl) {
  LoopbackServer http(http_handler);
  std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/generate_204";
  auto d = get_json("/proxies/direct/delay?url=" + url + "&timeout=3000");
  ASSERT_TRUE(d["delay"].is_number_integer()) << d;
  EXPECT_GT(d["delay"].get<int>(), 0);
  auto hist = get_json("/proxies/direct")["history"];
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0]["delay"], d["delay"]);
  // Through the selector the test reaches its member; its history shows on the group.
  get_json("/proxies/proxy/delay?url=" + url + "&timeout=3000");
  EXPECT_EQ(get_json("/proxies/proxy")["history"].size(), 1u);

  // A missing timeout and one of 40000 are both refused, while 3000 was accepted above. "fast"
  // answers 200 without a URL because its delay is scripted in the fixture; its protocol is not
  // carried, so a real probe could not succeed.
  struct Case {
    std::string path;
    int status;
  } cases[] = {{"/proxies/direct/delay?url=" + url, 400},
               {"/proxies/direct/delay?url=" + url + "&timeout=40000", 400},
               {"/proxies/direct/delay?url=http://127.0.0.1:1/&timeout=1000", 503},
               {"/proxies/block/delay?url=" + url + "&timeout=1000", 503},
               {"/proxies/fast/delay?timeout=1000", 200},
               {"/proxies/nothing/delay?url=" + url + "&timeout=1000", 404}};
  for (auto& c : cases) {
    auto r = api_->Get(c.path.c_str());
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << r->body;
  }
}

TEST_F(RunningKernel, UrltestPicksTheFastestScriptedMember) {
  // The group's choice is polled because the round that makes it runs in the background. Of the
  // scripted delays 40 and 90 the lower one wins, and the history then shows that same 40.
  ASSERT_TRUE(eventually([&] { return get_json("/proxies/auto")["now"] == "fast"; }));
  EXPECT_EQ(get_json("/proxies/auto")["history"][0]["delay"], 40);
}

TEST_F(RunningKernel, CountersGrowWhileATransferRuns) {
  LoopbackServer echo(echo_handler);
  int fd = connect_loopback(port_);
  send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n");
  recv_some(fd);
  std::atomic<bool> done{false};
  // Keeps the tunnel busy while the main thread watches the counters. Every chunk of 16384 bytes
  // is read back in full before the next is sent; writing without reading would fill the buffers
  // in both directions and stall the echo. The thread also ends by itself when a send fails or a
  // read comes back empty, as happens once the connection is deleted.
  std::thread pump([&] {
    std::string chunk(16384, 'x');
    while (!done) {
      if (!send_all(fd, chunk)) break;
      std::string back;
      while (back.size() < chunk.size()) {
        std::string part = recv_some(fd, chunk.size() - back.size());
        if (part.empty()) return;
        back += part;
      }
    }
  });
  std::string id;
  EXPECT_TRUE(eventually([&] {
    // Waits until bytes have been counted both ways, then checks the entry and keeps its id for
    // the delete below. The chain lists the outbound that dialled first and the group that chose
    // it after it. The rule reads "final" because no rule decided the route.
    auto c = get_json("/connections");
    for (auto& conn : c["connections"]) {
      if (conn["upload"].get<uint64_t>() > 0 && conn["download"].get<uint64_t>() > 0 && c["uploadTotal"].get<uint64_t>() > 0) {
        id = conn["id"];
        EXPECT_EQ(conn["chains"], nlohmann::json({"direct", "proxy"}));
        EXPECT_EQ(conn["metadata"]["type"], "mixed/mixed-in");
        EXPECT_EQ(conn["metadata"]["destinationPort"], std::to_string(echo.port()));
        EXPECT_EQ(conn["rule"], "final");
        return true;
      }
    }
    return false;
  }));
  uint64_t first = get_json("/connections")["uploadTotal"];
  EXPECT_TRUE(eventually([&] { return get_json("/connections")["uploadTotal"].get<uint64_t>() > first; }));

  // The first traffic tick reports what passed during that second.
  std::string body;
  // The endpoint streams without end, so the callback returns false, which cancels the request, as
  // soon as one full line has arrived. Only that first line is parsed.
  api_->Get("/traffic", [&](const char* data, size_t n) {
    body.append(data, n);
    return body.find('\n') == std::string::npos;
  });
  auto tick = nlohmann::json::parse(body.substr(0, body.find('\n')));
  EXPECT_GT(tick["up"].get<uint64_t>(), 0u);
  EXPECT_GT(tick["down"].get<uint64_t>(), 0u);

  ASSERT_FALSE(id.empty());
  // Deleting by id closes the connection from the kernel's side, after which the list has to run
  // empty although the client never closed its socket.
  EXPECT_EQ(api_->Delete(("/connections/" + id).c_str())->status, 204);
  EXPECT_TRUE(eventually([&] { return get_json("/connections")["connections"].empty(); }));
  // The flag stops the loop between chunks, and the shutdown on the next line wakes a read that is
  // still blocked. The fd is closed only after the join, so its number cannot be reused while the
  // thread may still touch it.
  done = true;
  ::shutdown(fd, SHUT_RDWR);
  pump.join();
  ::close(fd);
}

// A relayed connection through a matched rule, as the host's connection views read it: the chain
// final first, the rule with its action, and the bytes each way exactly.
TEST_F(RunningKernel, ConnectionListShowsARelayedConnectionAsItWent) {
  LoopbackServer echo(echo_handler);
  // chain-in goes out through "chained", which reaches its server through "upstream".
  util::Fd client(connect_loopback(*kernel_->inbound_port("chain-in")));
  int fd = client.get();
  ASSERT_EQ(socks5_connect(fd, "localhost", echo.port()), "ok");
  const std::string payload(3000, 'p');
  ASSERT_TRUE(send_all(fd, payload));
  std::string back;
  // The echo may come back in several pieces, so reading goes on until all 3000 bytes are there or
  // a read comes back empty.
  while (back.size() < payload.size()) {
    std::string part = recv_some(fd);
    if (part.empty()) break;
    back += part;
  }
  ASSERT_EQ(back.size(), payload.size());
  nlohmann::json conn;
  // Matches on the host and on the full download count, because the entry may be visible before
  // its counters have caught up. conn stays null until then, and the checks below run on that one
  // snapshot.
  ASSERT_TRUE(eventually([&] {
    auto c = get_json("/connections");
    for (auto& x : c["connections"])
      if (x["metadata"]["host"] == "localhost" && x["download"] == payload.size()) conn = x;
    return !conn.is_null();
  }));
  EXPECT_EQ(conn["upload"], payload.size());
  // Only the outbound the rule chose is listed. The detour "upstream" that carried it does not
  // appear in the chain.
  EXPECT_EQ(conn["chains"], nlohmann::json({"chained"}));
  EXPECT_EQ(conn["rule"], "inbound=chain-in => route(chained)");
  EXPECT_EQ(conn["metadata"]["type"], "mixed/chain-in");
  // Stays empty because the client gave a name and no rule on this path resolved it.
  EXPECT_EQ(conn["metadata"]["destinationIP"], "");
  EXPECT_EQ(conn["metadata"]["network"], "tcp");
  EXPECT_EQ(conn["metadata"]["sourceIP"], "127.0.0.1");
  // A rule names a process, so the kernel looked it up: this test program, with its user.
  std::string process = conn["metadata"]["processPath"];
  EXPECT_NE(process.find("kernel_tests ("), std::string::npos) << process;
  auto all = get_json("/connections");
  // The totals cover the whole kernel and not just this connection, so they are only bounded from
  // below.
  EXPECT_GE(all["uploadTotal"].get<uint64_t>(), payload.size());
  EXPECT_GE(all["downloadTotal"].get<uint64_t>(), payload.size());
  client.reset();
  EXPECT_TRUE(eventually([&] { return get_json("/connections")["connections"].empty(); }));
}

TEST_F(RunningKernel, TheSecretGuardsEveryEndpoint) {
  // A separate client, because api_ would add the correct header by itself.
  httplib::Client bare("127.0.0.1", kernel_->api_port());
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  } cases[] = {{"none", {}, 401},
               {"wrong secret", {{"Authorization", "Bearer nope"}}, 401},
               {"wrong scheme", {{"Authorization", std::string("Basic ") + kSecret}}, 401},
               {"lower-case scheme", {{"Authorization", std::string("bearer ") + kSecret}}, 401},
               {"right secret", {{"Authorization", std::string("Bearer ") + kSecret}}, 200}};
  for (auto& c : cases) {
    for (const char* path : {"/", "/version", "/proxies", "/connections", "/configs"}) {
      auto r = bare.Get(path, c.headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << c.what << " " << path;
      if (c.status == 401) {
        EXPECT_EQ(r->body, "{\"message\":\"Unauthorized\"}\n");
      }
    }
  }
  // The secret in the query string does not count; only the header does. The OPTIONS request below
  // is answered 204 without any credentials, since a browser's preflight does not carry them.
  auto token = bare.Get(("/version?token=" + std::string(kSecret)).c_str());
  EXPECT_EQ(token->status, 401);
  auto pre = bare.Options("/proxies");
  EXPECT_EQ(pre->status, 204);
}

// Connections that never finish their request head must not hold back the ones that do.
TEST_F(RunningKernel, ApiAnswersWhileManySlowConnectionsAreOpen) {
  httplib::Client quick("127.0.0.1", kernel_->api_port());
  // Short limits turn a server that is held up by the slow connections into a failed request,
  // where otherwise the test would hang.
  quick.set_connection_timeout(3, 0);
  quick.set_read_timeout(3, 0);
  const httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kSecret}};
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_loopback(kernel_->api_port());
    ASSERT_GE(fd, 0);
    // Half say nothing, half stop in the middle of the head.
    if (i % 2) send_all(fd, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    slow.push_back(fd);
    // Answered while the slow ones pile up (and it keeps the listen queue short).
    if (i % 4 == 3) {
      auto r = quick.Get("/version", auth);
      ASSERT_TRUE(r) << "after " << slow.size() << " slow connections";
      EXPECT_EQ(r->status, 200);
    }
  }
  for (const char* path : {"/version", "/proxies/proxy", "/configs"}) {
    auto r = quick.Get(path, auth);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  // Closed only here, so all hundred were still open during the three requests above.
  for (int fd : slow) ::close(fd);
}

TEST_F(RunningKernel, SmallEndpointsAnswerInTheirShapes) {
  EXPECT_EQ(get_json("/"), nlohmann::json({{"hello", "clash"}}));
  EXPECT_EQ(get_json("/version")["version"], std::string("sing-box ") + kKernelVersion);
  auto cfg = get_json("/configs");
  EXPECT_EQ(cfg["mode"], "Rule");
  // Only "Rule" is listed because no rule in this config names a clash_mode; the cache test below
  // has one and gets a second mode.
  EXPECT_EQ(cfg["mode-list"], nlohmann::json({"Rule"}));
  EXPECT_EQ(cfg["log-level"], "debug");
  auto rules = get_json("/rules")["rules"];
  // One entry per route rule of the fixture, in config order, so index 3 is the blocked.test rule
  // here as well as in the log.
  ASSERT_EQ(rules.size(), 13u);
  EXPECT_EQ(rules[3]["payload"], "domain_suffix=blocked.test");
  EXPECT_EQ(rules[3]["proxy"], "reject");
  auto g = get_json("/group");
  // The two groups are the selector "proxy" and the urltest "auto".
  EXPECT_EQ(g["proxies"].size(), 2u);
  auto missing = api_->Get("/nothing-here");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  // The connection's own line (background lines such as a urltest round may come first).
  std::mutex body_mu;
  std::string body, line;
  std::thread t([&] {
    api_->Get("/logs?level=debug", [&](const char* data, size_t n) {
      std::lock_guard<std::mutex> lock(body_mu);
      body.append(data, n);
      // Takes complete lines off the front of body and leaves a partial one for the next call. The
      // loop ends at the first line that names x.blocked.test; other lines are dropped. Once one
      // is found the callback returns false, which ends the stream and lets the thread finish.
      for (size_t end; line.empty() && (end = body.find('\n')) != std::string::npos; body.erase(0, end + 1))
        if (body.substr(0, end).find("x.blocked.test") != std::string::npos) line = body.substr(0, end);
      return line.empty();
    });
  });
  // Something to log while the stream listens.
  EXPECT_TRUE(eventually([&] {
    int fd = connect_loopback(port_);
    socks5_connect(fd, "x.blocked.test", 1);
    ::close(fd);
    std::lock_guard<std::mutex> lock(body_mu);
    return !line.empty();
  }));
  // After the join no other thread touches line, so it is read without the lock from here on.
  t.join();
  auto entry = nlohmann::json::parse(line);
  EXPECT_TRUE(entry.contains("type"));
  EXPECT_TRUE(entry["payload"].get<std::string>().rfind("[", 0) == 0) << entry;
  EXPECT_EQ(api_->Get("/logs?level=loud")->status, 400);
}

}  // namespace
}  // namespace zephlin::kernel

namespace zephlin::kernel {
namespace {

// Builds and starts a kernel whose state is kept at the given cache path; calling it twice with
// one path imitates a restart. The clash_mode rule is what makes "Global" a known mode. No API
// secret is set, so clients need no header. A config that fails to decode throws from std::get.
std::unique_ptr<Kernel> kernel_with_cache(const std::string& cache) {
  OJson cfg = {
      {"outbounds",
       {{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"direct", "block"}}},
        {{"type", "direct"}, {"tag", "direct"}},
        {{"type", "block"}, {"tag", "block"}}}},
      {"route", {{"rules", {{{"clash_mode", "Global"}, {"action", "route"}, {"outbound", "proxy"}}}}}},
      {"experimental", {{"cache_file", {{"enabled", true}, {"path", cache}}}, {"clash_api", {{"external_controller", "127.0.0.1:0"}}}}},
  };
  Kernel::Options o;
  o.line_sink = [](const std::string&) {};
  auto k = Kernel::create(std::get<Config>(decode_config(cfg, "t.json")), std::move(o));
  auto kernel = std::move(std::get<std::unique_ptr<Kernel>>(k));
  EXPECT_TRUE(kernel->start().ok());
  return kernel;
}

TEST(KernelCacheFile, SelectorChoiceAndModeSurviveARestart) {
  TempDir dir;
  std::string cache = dir.file("cache.db");
  {
    // The inner scope stops and destroys the first kernel before the second one is created on the
    // same cache path.
    auto k = kernel_with_cache(cache);
    httplib::Client api("127.0.0.1", k->api_port());
    EXPECT_EQ(api.Put("/proxies/proxy", R"({"name":"block"})", "application/json")->status, 204);
    // Sent in lower case, yet reported as "Global" after the restart: the mode is matched without
    // regard to case and shown as the config spells it.
    EXPECT_EQ(api.Patch("/configs", R"({"mode":"global"})", "application/json")->status, 204);
    k->stop();
  }
  auto k = kernel_with_cache(cache);
  httplib::Client api("127.0.0.1", k->api_port());
  auto p = nlohmann::json::parse(api.Get("/proxies/proxy")->body);
  EXPECT_EQ(p["now"], "block");
  auto c = nlohmann::json::parse(api.Get("/configs")->body);
  EXPECT_EQ(c["mode"], "Global");
  EXPECT_EQ(c["mode-list"], nlohmann::json({"Rule", "Global"}));
  // The other kernel's database file itself is never written, and no temporary is left beside ours.
  EXPECT_FALSE(std::filesystem::exists(cache));
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Comparing the complete directory listing also catches leftovers, which a check for the one
  // expected file would miss.
  EXPECT_EQ(names, std::vector<std::string>{"cache.db.zephlin-core.json"});
}

}  // namespace
}  // namespace zephlin::kernel

namespace zephlin::kernel {
namespace {

// One direct inbound serves both transports on the same port, and its single rule hands everything
// to the DNS hijack. The same query is sent as a bare datagram and then as a length-prefixed
// stream message, and both answers must hold 127.0.0.1.
TEST(KernelDnsInbound, HijackedQueriesAreAnsweredOverUdpAndTcp) {
  OJson cfg = {
      {"inbounds", {{{"type", "direct"}, {"tag", "dns-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}}},
      {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
      {"route", {{"rules", {{{"inbound", {"dns-in"}}, {"action", "hijack-dns"}}}}}},
  };
  Kernel::Options o;
  o.line_sink = [](const std::string&) {};
  auto made = Kernel::create(std::get<Config>(decode_config(cfg, "t.json")), std::move(o));
  auto k = std::move(std::get<std::unique_ptr<Kernel>>(made));
  ASSERT_TRUE(k->start().ok());
  uint16_t port = *k->inbound_port("dns-in");
  const std::string query = std::string("\xab\xcd\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + "\x09localhost" +
                            std::string("\x00\x00\x01\x00\x01", 5);
  // Works on a message without a length prefix, so the low byte of the answer count is at 7. The
  // size check comes first and keeps the later indexing in range.
  auto answered = [](const std::string& r) {
    return r.size() > 12 && r.substr(0, 2) == "\xab\xcd" && r[7] >= 1 && r.find(std::string("\x7f\x00\x00\x01", 4)) != std::string::npos;
  };

  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(u, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Waits up to three seconds before reading, so a missing datagram fails the test here and does
  // not block it.
  ASSERT_TRUE(wait_readable(u, 3000));
  EXPECT_TRUE(answered(recv_some(u)));
  ::close(u);

  int t = connect_loopback(port);
  send_all(t, std::string{char(query.size() >> 8), char(query.size() & 0xff)} + query);
  std::string r = recv_some(t);
  ::close(t);
  ASSERT_GT(r.size(), 2u);
  // Drops the two length bytes, so the stream answer passes the same check as the datagram.
  EXPECT_TRUE(answered(r.substr(2)));
  k->stop();
}


// A WireGuard endpoint passes check and can be a member, but only connections through it fail.
TEST(KernelEndpoint, WireguardMemberFailsOnlyItsOwnConnections) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  LoopbackServer echo(echo_handler);
  OJson cfg = {
      {"log", {{"level", "info"}}},
      {"inbounds", {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}}},
      {"endpoints",
       {{{"type", "wireguard"}, {"tag", "wg"}, {"address", {"10.0.0.2/32"}}, {"private_key", key},
         {"peers", {{{"address", "192.0.2.7"}, {"port", 51820}, {"public_key", key}, {"allowed_ips", {"0.0.0.0/0"}}}}}}}},
      {"outbounds",
       {{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"direct", "wg"}}, {"default", "direct"}},
        {{"type", "direct"}, {"tag", "direct"}}}},
      {"route", {{"final", "proxy"}, {"rules", {{{"domain", "via-wg.test"}, {"action", "route"}, {"outbound", "wg"}}}}}},
      {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:0"}, {"secret", kSecret}}}}},
  };
  EXPECT_EQ(check_json(cfg), "");
  auto c = decode_config(cfg, "wg.json");
  ASSERT_TRUE(std::holds_alternative<Config>(c)) << std::get<LoadError>(c).message;
  // Declared before the kernel that logs into them, so they are destroyed after it.
  std::mutex mu;
  std::string log;
  Kernel::Options o;
  o.color = false;
  o.line_sink = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    log += line;
  };
  auto made = Kernel::create(std::get<Config>(std::move(c)), std::move(o));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Kernel>>(made)) << std::get<std::string>(made);
  auto k = std::move(std::get<std::unique_ptr<Kernel>>(made));
  ASSERT_TRUE(k->start().ok());
  uint16_t port = *k->inbound_port("in");
  // Opens one connection through the mixed inbound and returns "ok|hi" when the tunnel also echoes
  // data, or else the refusal text from socks5_connect.
  auto through = [&](const std::string& host, uint16_t to) {
    int fd = connect_loopback(port);
    std::string st = socks5_connect(fd, host, to);
    if (st == "ok") {
      send_all(fd, "hi");
      st += "|" + recv_some(fd);
    }
    ::close(fd);
    return st;
  };
  httplib::Client api("127.0.0.1", k->api_port());
  api.set_default_headers({{"Authorization", std::string("Bearer ") + kSecret}});
  EXPECT_EQ(through("127.0.0.1", echo.port()), "ok|hi");
  // rfind with position 0 matches only at the start, so this asks for any SOCKS refusal without
  // fixing its code.
  EXPECT_NE(through("via-wg.test", 80).rfind("reply", 0), std::string::npos);
  // Reaches the endpoint a second way, as the selector's choice. Switching back to "direct" then
  // has to work again, which shows that the failures stayed with the endpoint's own connections.
  ASSERT_EQ(api.Put("/proxies/proxy", R"({"name":"wg"})", "application/json")->status, 204);
  EXPECT_NE(through("127.0.0.1", echo.port()).rfind("reply", 0), std::string::npos);
  ASSERT_EQ(api.Put("/proxies/proxy", R"({"name":"direct"})", "application/json")->status, 204);
  EXPECT_EQ(through("127.0.0.1", echo.port()), "ok|hi");
  auto wg = api.Get("/proxies/wg");
  ASSERT_TRUE(wg);
  EXPECT_EQ(nlohmann::json::parse(wg->body).value("type", ""), "WireGuard");
  // Stopped before the lock is taken: the sink needs the same mutex, so stopping while holding it
  // could wait forever on a thread that is trying to log.
  k->stop();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_NE(log.find("wireguard endpoint is not carried by this kernel"), std::string::npos) << log;
}

// A large group's round probes a bounded number of members at once, and still tests every member.
TEST(UrlTestRound, ProbesABoundedNumberOfMembersAtOnce) {
  // active counts the handlers running at this moment and most keeps the highest value seen. Both
  // are atomic because handlers for different connections may overlap, and both are declared
  // before the server that uses them.
  std::atomic<int> active{0}, most{0};
  LoopbackServer web([&](int fd) {
    int now = ++active;
    // Raises most to now without losing a higher value from another thread. A failed exchange
    // reloads m: with now at 5 and m at 3, if another handler has stored 6 meanwhile, m becomes 6
    // and the loop ends.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    http_handler(fd);
    --active;
  });
  // Four times the limit, so a round that ignored it would have enough members to go over.
  const size_t n = 4 * kUrlTestsAtOnce;
  OJson outbounds = OJson::array(), members = OJson::array();
  for (size_t i = 0; i < n; ++i) {
    outbounds.push_back({{"type", "direct"}, {"tag", "m" + std::to_string(i)}});
    members.push_back("m" + std::to_string(i));
  }
  outbounds.push_back({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", members},
                       {"url", "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204"}});
  auto c = decode_config(OJson{{"outbounds", outbounds}}, "test.json");
  ASSERT_TRUE(std::holds_alternative<Config>(c)) << std::get<LoadError>(c).message;
  Kernel::Options o;
  o.line_sink = [](const std::string&) {};
  auto k = Kernel::create(std::get<Config>(std::move(c)), std::move(o));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Kernel>>(k)) << std::get<std::string>(k);
  auto& kernel = *std::get<std::unique_ptr<Kernel>>(k);
  // The cast relies on "auto" being the urltest group defined above.
  auto& g = *static_cast<GroupOutbound*>(kernel.find_outbound("auto"));
  // Called directly on a kernel that was not started, so the connections counted are those of this
  // one round. The results are checked right after it returns, without polling.
  kernel.run_urltest_round(g);
  // One connection per member: none skipped and none probed twice.
  EXPECT_EQ(web.accepted(), static_cast<int>(n));
  EXPECT_LE(most.load(), static_cast<int>(kUrlTestsAtOnce));
  for (auto* m : g.members()) EXPECT_TRUE(m->history().has_value()) << m->tag();
  EXPECT_FALSE(g.now().empty());
}

}  // namespace
}  // namespace zephlin::kernel
