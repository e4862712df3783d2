// LAN sharing end to end, with a guest in a network namespace of its own: through the shared inbound
// (with its login) the guest reaches servers beyond this machine, and never this machine itself,
// whatever road it takes: a name the resolver answers with 127.0.0.1, a request for localhost whose
// Host header names something else, the host's own login-free mixed inbound, or the host's own address.
//
//   ns H (this machine): zephlin-invoke and its kernel, direct routing; a loopback-only service on
//        127.0.0.1:8080, a service on its LAN address, a resolver on 127.0.0.1:53
//        veth to G: 198.18.41.1 (not a private range: only the host's own addresses catch it)
//        veth to O: 10.252.0.1, the default route via O
//   ns G (the guest): 198.18.41.2
//   ns O (outside): 203.0.113.80, a server that tells the caller's address
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/invoke_session.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "util/text/base64.hpp"

namespace zephlin::test {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kHostLan = "198.18.41.1";
constexpr const char* kGuest = "198.18.41.2";
constexpr const char* kOutside = "203.0.113.80";
constexpr int kServicePort = 8080;
constexpr int kLanServicePort = 8081;
constexpr int kMixedPort = 17890;
constexpr int kSharePort = 17891;
constexpr int kClashPort = 17892;
constexpr const char* kUser = "guest";
constexpr const char* kPassword = "guest-password";

// Talks to the shared inbound from inside the guest: sends each part once the one before it has been
// answered (a CONNECT's reply), then reads until the connection ends or goes quiet; all that came back.
std::string through_proxy(const NetNs& guest, const std::vector<std::string>& parts) {
  std::string all;
  guest.run_inside([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSharePort);
    inet_pton(AF_INET, kHostLan, &to.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      (void)::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
      const bool last = i + 1 == parts.size();
      // A part before the last is a CONNECT: its reply head, then the next part.
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        all.append(buf, static_cast<std::size_t>(n));
        if (!last && all.find("\r\n\r\n") != std::string::npos) break;
      }
    }
    ::close(fd);
  });
  return all;
}

std::string auth_header() {
  return "Proxy-Authorization: Basic " + util::text::base64_encode(std::string(kUser) + ":" + kPassword) + "\r\n";
}
std::string connect_to(const std::string& target) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + auth_header() + "\r\n";
}
std::string get(const std::string& host) { return "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"; }

// A resolver for every name: "outside.test" is the outside server, every other name 127.0.0.1.
// Questions of another type get an empty answer.
class StubResolver {
 public:
  explicit StubResolver(const NetNs& ns) {
    ns.run_inside([&] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~StubResolver() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR), ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return fd_ >= 0; }
  int questions() const { return questions_; }

 private:
  void serve() {
    for (;;) {
      unsigned char q[512];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 12) return;
      ++questions_;
      // The question's name and type, after the 12-byte header.
      std::size_t at = 12;
      std::string name;
      while (at < static_cast<std::size_t>(n) && q[at] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + at + 1), q[at]);
        at += q[at] + 1u;
      }
      if (at + 5 > static_cast<std::size_t>(n)) continue;
      const bool type_a = q[at + 1] == 0 && q[at + 2] == 1;
      std::string reply(reinterpret_cast<const char*>(q), at + 5);
      reply[2] = static_cast<char>(0x81);
      reply[3] = static_cast<char>(0x80);
      reply[6] = 0;
      reply[7] = type_a ? 1 : 0;
      for (int i = 8; i < 12; ++i) reply[i] = 0;
      if (type_a) {
        in_addr a{};
        inet_pton(AF_INET, name == "outside.test" ? kOutside : "127.0.0.1", &a);
        reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        reply.append(reinterpret_cast<const char*>(&a), 4);
      }
      (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  std::atomic<int> questions_{0};
  std::thread thread_;
};

class LanGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns_unavailable()) GTEST_SKIP() << "LAN guest namespace test not run: " << *why;
    if (!fs::exists(ZEPHLIN_KERNEL_PATH)) GTEST_SKIP() << "no kernel at " << ZEPHLIN_KERNEL_PATH;
    const std::string tag = "zg" + std::to_string(getpid() % 100000);
    h = std::make_unique<NetNs>(tag + "h");
    g = std::make_unique<NetNs>(tag + "g");
    o = std::make_unique<NetNs>(tag + "o");
    if (!h->ok() || !g->ok() || !o->ok())
      GTEST_SKIP() << "cannot make a network namespace: " << h->error() << g->error() << o->error();
    std::string out;
    ASSERT_EQ(run_command({"ip", "link", "add", tag + "a", "netns", h->name(), "type", "veth", "peer", "name",
                           tag + "b", "netns", g->name()},
                          &out),
              0)
        << out;
    ASSERT_EQ(run_command({"ip", "link", "add", tag + "c", "netns", h->name(), "type", "veth", "peer", "name",
                           tag + "d", "netns", o->name()},
                          &out),
              0)
        << out;
    ASSERT_TRUE(h->ip({"addr", "add", std::string(kHostLan) + "/24", "dev", tag + "a"})) << h->error();
    ASSERT_TRUE(h->ip({"link", "set", tag + "a", "up"})) << h->error();
    ASSERT_TRUE(g->ip({"addr", "add", std::string(kGuest) + "/24", "dev", tag + "b"})) << g->error();
    ASSERT_TRUE(g->ip({"link", "set", tag + "b", "up"})) << g->error();
    ASSERT_TRUE(h->ip({"addr", "add", "10.252.0.1/24", "dev", tag + "c"})) << h->error();
    ASSERT_TRUE(h->ip({"link", "set", tag + "c", "up"})) << h->error();
    // The default route: the kernel binds what it dials to the default route's interface.
    ASSERT_TRUE(h->ip({"route", "add", "default", "via", "10.252.0.2"})) << h->error();
    ASSERT_TRUE(o->ip({"addr", "add", "10.252.0.2/24", "dev", tag + "d"})) << o->error();
    ASSERT_TRUE(o->ip({"addr", "add", std::string(kOutside) + "/32", "dev", "lo"})) << o->error();
    ASSERT_TRUE(o->ip({"link", "set", tag + "d", "up"})) << o->error();

    serve(*o, kOutside, kServicePort, "outside", outside_callers);
    serve(*h, "127.0.0.1", kServicePort, "loopback only", loopback_callers);
    serve(*h, kHostLan, kLanServicePort, "the host's own address", lan_callers);
    resolver = std::make_unique<StubResolver>(*h);
    ASSERT_TRUE(resolver->ok()) << "cannot bind the resolver";
    start_program();
  }

  void TearDown() override {
    if (invoker) {
      (void)invoker->call("disconnect");
      invoker->finish();
    }
    for (auto* ns : {h.get(), g.get(), o.get()})
      if (ns && ns->ok()) {
        std::string pids;
        run_command({"ip", "netns", "pids", ns->name()}, &pids);
        std::istringstream in(pids);
        for (int pid; in >> pid;) kill(pid, SIGKILL);
      }
    for (auto& s : servers) s->stop();
    for (auto& t : server_threads) t.join();
    resolver.reset();
  }

  // An HTTP server that answers `body` and keeps each caller's address.
  void serve(const NetNs& ns, const std::string& host, int port, const std::string& body,
             std::shared_ptr<std::vector<std::string>> callers) {
    auto s = std::make_shared<httplib::Server>();
    s->Get("/", [body, callers, this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(callers_mutex);
      callers->push_back(req.remote_addr);
      res.set_content(body, "text/plain");
    });
    bool bound = false;
    ns.run_inside([&] { bound = s->bind_to_port(host, port); });
    ASSERT_TRUE(bound) << host << ":" << port;
    server_threads.emplace_back([s] { s->listen_after_bind(); });
    servers.push_back(s);
  }

  std::vector<std::string> callers_of(const std::shared_ptr<std::vector<std::string>>& c) {
    std::lock_guard lock(callers_mutex);
    return *c;
  }

  void start_program() {
    fs::create_directories(home);
    const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                    {"XDG_CONFIG_HOME", (home / "config").string()},
                                                    {"XDG_DATA_HOME", (home / "data").string()},
                                                    {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                                    {"GSETTINGS_BACKEND", "memory"},
                                                    {"ZEPHLIN_KERNEL", ZEPHLIN_KERNEL_PATH}};
    invoker = std::make_unique<InvokeSession>(
        h->exec({ZEPHLIN_BINARY_DIR "/zephlin-invoke", "--data-dir", data.string(), "--secret-store", "file"}), env);
    ASSERT_GT(invoker->pid(), 0);
    // A node that is never used: the routing sends everything it does not name direct.
    invoker->ok("import_nodes", {{"nodes", json::array({{{"id", "unused"}, {"name", "unused"}, {"type", "socks"},
                                                          {"server", "10.252.0.2"}, {"port", 1080}}})}});
    invoker->ok("select_node", {{"nodeId", "unused"}});
    auto set = invoker->ok(
        "update_settings",
        {{"patch",
          {{"mixedPort", kMixedPort}, {"clashPort", kClashPort}, {"lanShare", true}, {"lanShareAuth", true},
           {"lanShareUsername", kUser}, {"lanSharePassword", kPassword}, {"lanSharePort", kSharePort},
           {"systemProxy", false}, {"dnsProfile", "cn"}, {"dnsCn", "127.0.0.1"}, {"dnsSplit", false},
           {"dnsLeak", false}, {"dnsFakeIp", false}, {"dnsPollution", false}, {"dnsAuto", false},
           {"strictLeakProtection", false}, {"ipv6", false}, {"routingMode", "blacklist"}}}});
    ASSERT_EQ(set["ok"], true) << set.dump();
    auto c = invoker->call("connect", {{"input", json::object()}});
    ASSERT_TRUE(c.contains("ok")) << c.dump() << "\n" << read_config();
  }

  std::string read_config() {
    std::ifstream in(data / "runtime" / "config.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir;
  fs::path data = dir / "data";
  fs::path home = dir / "home";
  std::unique_ptr<NetNs> h, g, o;
  std::unique_ptr<StubResolver> resolver;
  std::mutex callers_mutex;
  std::shared_ptr<std::vector<std::string>> outside_callers = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> loopback_callers = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> lan_callers = std::make_shared<std::vector<std::string>>();
  std::vector<std::shared_ptr<httplib::Server>> servers;
  std::vector<std::thread> server_threads;
  std::unique_ptr<InvokeSession> invoker;
};

TEST_F(LanGuest, AGuestReachesTheOutsideButNeverThisMachineByAnyRoad) {
  const std::string loopback = "127.0.0.1:" + std::to_string(kServicePort);
  const std::string by_name = "evil.test:" + std::to_string(kServicePort);
  // The roads of this machine; each, had it worked, would have brought back the body of a service here.
  struct Road {
    const char* name;
    std::vector<std::string> parts;
  };
  const Road roads[] = {
      {"a name the resolver answers with 127.0.0.1", {connect_to(by_name), get("evil.test")}},
      {"the same name in a plain proxy request",
       {"GET http://" + by_name + "/ HTTP/1.1\r\nHost: " + by_name + "\r\n" + auth_header() + "Connection: close\r\n\r\n"}},
      {"localhost with a Host header naming the outside", {connect_to("localhost:8080"), get("outside.test")}},
      {"localhost in a plain request with another Host",
       {"GET http://localhost:8080/ HTTP/1.1\r\nHost: outside.test\r\n" + auth_header() + "Connection: close\r\n\r\n"}},
      {"the host's login-free mixed inbound by name, and through it loopback",
       {connect_to("evil.test:" + std::to_string(kMixedPort)),
        "GET http://" + loopback + "/ HTTP/1.1\r\nHost: " + loopback + "\r\nConnection: close\r\n\r\n"}},
      {"the host's own address", {connect_to(std::string(kHostLan) + ":" + std::to_string(kLanServicePort)),
                                  get(kHostLan)}},
      {"the host's own address at its mixed port",
       {connect_to(std::string(kHostLan) + ":" + std::to_string(kMixedPort)),
        "GET http://" + loopback + "/ HTTP/1.1\r\nHost: " + loopback + "\r\nConnection: close\r\n\r\n"}},
      {"loopback as written", {connect_to(loopback), get("127.0.0.1")}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string answer = through_proxy(*g, road.parts);
    EXPECT_EQ(answer.find("loopback only"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("the host's own address"), std::string::npos) << answer;
  }
  EXPECT_TRUE(callers_of(loopback_callers).empty()) << "the loopback service was reached";
  EXPECT_TRUE(callers_of(lan_callers).empty()) << "the service on the host's address was reached";
  EXPECT_GT(resolver->questions(), 0) << "the guest's names were never looked up";

  // The shared inbound works: by address and by name the outside server is reached, from this machine.
  for (const std::string& target : {std::string(kOutside), std::string("outside.test")}) {
    SCOPED_TRACE(target);
    const std::string answer = through_proxy(*g, {connect_to(target + ":" + std::to_string(kServicePort)), get(target)});
    EXPECT_NE(answer.find("outside"), std::string::npos) << answer << "\n" << read_config();
  }
  const auto seen = callers_of(outside_callers);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& caller : seen) EXPECT_EQ(caller, "10.252.0.1") << "went out from this machine";
}

}  // namespace
}  // namespace zephlin::test
