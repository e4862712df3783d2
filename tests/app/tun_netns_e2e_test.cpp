// TUN mode end to end, inside network namespaces of the test's own: the daemon (holding only the
// network capabilities) runs the real kernel with the generated tun inbound for a desktop side with no
// rights of its own, and a program that knows nothing of proxies reaches a server beyond the node.
//
//   ns A: the daemon, zephlin-invoke, the client; veth x 10.251.0.1, default route via 10.251.0.2
//   ns B: the node (a real kernel's shadowsocks inbound on 10.251.0.2) and the servers "outside" on
//         203.0.113.80 and 2001:db8::80, reachable from A only by its default route
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/invoke_session.hpp"
#include "support/netns.hpp"
#include "support/public_service_stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kOutside4 = "203.0.113.80";
constexpr const char* kOutside6 = "2001:db8::80";
constexpr const char* kNode = "10.251.0.2";
constexpr int kNodePort = 8388;
constexpr int kHttpPort = 8080;
constexpr int kEchoPort = 7007;
constexpr int kLeakPort = 8081;
constexpr unsigned kNobody = 65534;

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 15s) {
  for (auto waited = 0ms; waited < limit; waited += 100ms) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

sockaddr_storage address(const std::string& host, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

// One plain HTTP GET of path with a socket of the namespace; the body, or empty.
std::string http_get(const NetNs& ns, const std::string& host, int port, const std::string& path = "/",
                     long timeout_s = 5) {
  std::string body;
  ns.run_inside([&] {
    socklen_t len = 0;
    auto to = address(host, port, len);
    int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0) {
      std::string req = "GET " + path + " HTTP/1.0\r\nHost: outside\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      std::string all;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
      auto at = all.find("\r\n\r\n");
      if (all.rfind("HTTP/1.", 0) == 0 && at != std::string::npos) body = all.substr(at + 4);
    }
    ::close(fd);
  });
  return body;
}

// One datagram to host:port and the first answer, or empty.
std::string udp_exchange(const NetNs& ns, const std::string& host, int port, const std::string& payload) {
  std::string answer;
  ns.run_inside([&] {
    socklen_t len = 0;
    auto to = address(host, port, len);
    int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int attempt = 0; attempt < 3 && answer.empty(); ++attempt) {
      (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) > 0) {
        char buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) answer.assign(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
  });
  return answer;
}

// A DNS question for name (type A) to a resolver; the answer's rcode and first A record, if any.
struct DnsAnswer {
  bool answered = false;
  int rcode = -1;
  std::string a;
};
DnsAnswer dns_query(const NetNs& ns, const std::string& resolver, const std::string& name, int type = 1) {
  std::string q = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  for (size_t start = 0; start <= name.size();) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += '\0';
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xff);
  q += std::string("\x00\x01", 2);
  DnsAnswer out;
  std::string r = udp_exchange(ns, resolver, 53, q);
  if (r.size() < 12) return out;
  out.answered = true;
  out.rcode = r[3] & 0x0f;
  const auto* p = reinterpret_cast<const unsigned char*>(r.data());
  if (((p[6] << 8) | p[7]) > 0 && r.size() >= 16 + q.size() - 12) {
    // The first answer record's data, assuming a compressed name (2 bytes) as every resolver writes.
    size_t at = q.size() + 2 + 2 + 2 + 4;
    if (at + 2 + 4 <= r.size() && ((p[at] << 8) | p[at + 1]) == 4) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, p + at + 2, text, sizeof text);
      out.a = text;
    }
  }
  return out;
}

std::string routing_dump(const NetNs& ns) {
  std::string rules, routes;
  run_command({"ip", "-n", ns.name(), "rule", "show"}, &rules);
  run_command({"ip", "-n", ns.name(), "-6", "rule", "show"}, &routes);
  rules += routes;
  run_command({"ip", "-n", ns.name(), "route", "show", "table", "all"}, &routes);
  rules += routes;
  run_command({"ip", "-n", ns.name(), "-6", "route", "show", "table", "all"}, &routes);
  // Link-local and multicast routes come and go with the device; what matters is ours.
  std::string out;
  std::istringstream in(rules + routes);
  for (std::string line; std::getline(in, line);)
    if (line.find("fe80::") == std::string::npos && line.find("ff00::") == std::string::npos &&
        line.find("multicast") == std::string::npos)
      out += line + "\n";
  return out;
}

class TunNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns_unavailable()) GTEST_SKIP() << "TUN namespace test not run: " << *why;
    if (!fs::exists(ZEPHLIN_KERNEL_PATH)) GTEST_SKIP() << "no kernel at " << ZEPHLIN_KERNEL_PATH;
    const std::string tag = "zl" + std::to_string(getpid() % 100000);
    a = std::make_unique<NetNs>(tag + "a");
    b = std::make_unique<NetNs>(tag + "b");
    if (!a->ok() || !b->ok()) GTEST_SKIP() << "cannot make a network namespace: " << a->error() << b->error();
    veth = tag + "x";
    std::string out;
    ASSERT_EQ(run_command({"ip", "link", "add", veth, "netns", a->name(), "type", "veth", "peer", "name", tag + "y",
                           "netns", b->name()},
                          &out),
              0)
        << out;
    ASSERT_TRUE(a->ip({"addr", "add", "10.251.0.1/24", "dev", veth})) << a->error();
    ASSERT_TRUE(a->ip({"-6", "addr", "add", "fd51::1/64", "dev", veth, "nodad"})) << a->error();
    ASSERT_TRUE(a->ip({"link", "set", veth, "up"})) << a->error();
    ASSERT_TRUE(b->ip({"addr", "add", "10.251.0.2/24", "dev", tag + "y"})) << b->error();
    ASSERT_TRUE(b->ip({"-6", "addr", "add", "fd51::2/64", "dev", tag + "y", "nodad"})) << b->error();
    ASSERT_TRUE(b->ip({"link", "set", tag + "y", "up"})) << b->error();
    ASSERT_TRUE(b->ip({"addr", "add", std::string(kOutside4) + "/32", "dev", "lo"})) << b->error();
    ASSERT_TRUE(b->ip({"-6", "addr", "add", std::string(kOutside6) + "/128", "dev", "lo", "nodad"})) << b->error();
    ASSERT_TRUE(a->ip({"route", "add", "default", "via", kNode})) << a->error();
    ASSERT_TRUE(a->ip({"-6", "route", "add", "default", "via", "fd51::2"})) << a->error();
    ASSERT_TRUE(b->ip({"route", "add", "default", "via", "10.251.0.1"})) << b->error();
    start_outside_servers();
    start_node();
    install_program();
    before = routing_dump(*a);
  }

  void TearDown() override {
    if (invoker) {
      (void)invoker->call("disconnect");
      invoker->finish();
    }
    if (daemon_pid > 0) {
      kill(daemon_pid, SIGTERM);
      for (int i = 0; i < 50 && waitpid(daemon_pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      kill(daemon_pid, SIGKILL);
      waitpid(daemon_pid, nullptr, 0);
    }
    // The daemon's kernel is its child in the namespace; make sure nothing of ours outlives the test.
    if (a) (void)run_command({"ip", "netns", "pids", a->name()});
    for (auto* ns : {a.get(), b.get()})
      if (ns) {
        std::string pids;
        run_command({"ip", "netns", "pids", ns->name()}, &pids);
        std::istringstream in(pids);
        for (int pid; in >> pid;) kill(pid, SIGKILL);
      }
    for (auto& s : servers) s->stop();
    for (auto& t : server_threads) t.join();
    if (echo_fd >= 0) ::shutdown(echo_fd, SHUT_RDWR), ::close(echo_fd);
    if (echo_thread.joinable()) echo_thread.join();
  }

  void start_outside_servers() {
    for (const char* host : {kOutside4, kOutside6, kNode}) {
      auto s = std::make_shared<httplib::Server>();
      s->Get("/", [host](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string("outside says hello over ") + host, "text/plain");
      });
      // The caller's address: a request through the node arrives from the node's side, a direct one
      // from the client's own veth address.
      s->Get("/who", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.remote_addr, "text/plain"); });
      bool bound = false;
      b->run_inside([&] { bound = s->bind_to_port(host, kHttpPort); });
      ASSERT_TRUE(bound) << host;
      server_threads.emplace_back([s] { s->listen_after_bind(); });
      servers.push_back(s);
    }
    // A service of the machine itself, on loopback.
    auto local = std::make_shared<httplib::Server>();
    local->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("loopback", "text/plain"); });
    bool bound = false;
    a->run_inside([&] { bound = local->bind_to_port("127.0.0.1", kHttpPort); });
    ASSERT_TRUE(bound);
    server_threads.emplace_back([local] { local->listen_after_bind(); });
    servers.push_back(local);
    b->run_inside([&] {
      echo_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      socklen_t len = 0;
      auto at = address(kOutside4, kEchoPort, len);
      if (::bind(echo_fd, reinterpret_cast<sockaddr*>(&at), len) != 0) {
        ::close(echo_fd);
        echo_fd = -1;
      }
    });
    ASSERT_GE(echo_fd, 0);
    echo_thread = std::thread([fd = echo_fd] {
      char buf[2048];
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        std::string reply = "echo:" + std::string(buf, static_cast<size_t>(n));
        (void)::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }

  void start_node() {
    json server = {{"log", {{"level", "warn"}}},
                   {"inbounds", json::array({{{"type", "shadowsocks"}, {"tag", "ss-in"}, {"listen", "::"},
                                              {"listen_port", kNodePort}, {"method", "aes-128-gcm"},
                                              {"password", "tun-test-password"}}})},
                   {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
    write_file(dir / "node.json", server.dump());
    auto argv = b->exec({ZEPHLIN_KERNEL_PATH, "run", "-c", (dir / "node.json").string(), "--disable-color"});
    node_session = std::make_unique<InvokeSession>(argv, std::map<std::string, std::string>{});
    ASSERT_GT(node_session->pid(), 0);
    ASSERT_TRUE(eventually([&] {
      bool up = false;
      b->run_inside([&] {
        socklen_t len = 0;
        auto to = address(kNode, kNodePort, len);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        up = ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0;
        ::close(fd);
      });
      return up;
    })) << "the node never listened";
  }

  // The program and its kernel in a folder the unprivileged user can read, and a data folder it owns.
  void install_program() {
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(app / "vendor" / "sing-box");
    fs::copy_file(ZEPHLIN_BINARY_DIR "/zephlin", app / "zephlin");
    fs::copy_file(ZEPHLIN_BINARY_DIR "/zephlin-invoke", app / "zephlin-invoke");
    fs::copy_file(ZEPHLIN_KERNEL_PATH, app / "vendor" / "sing-box" / "zephlin-core");
    for (const auto& p : fs::recursive_directory_iterator(app)) chmod(p.path().c_str(), 0755);
    chmod(app.c_str(), 0755);
    fs::create_directories(data);
    fs::create_directories(home);
    for (const auto& p : {data, home}) {
      chmod(p.c_str(), 0700);
      ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
    }
  }

  std::vector<std::string> as_nobody(std::vector<std::string> argv, bool with_caps) {
    std::vector<std::string> out{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (with_caps) {
      out.push_back("--inh-caps=+net_admin,+net_raw,+net_bind_service");
      out.push_back("--ambient-caps=+net_admin,+net_raw,+net_bind_service");
    } else {
      out.push_back("--inh-caps=-all");
      out.push_back("--bounding-set=-all");
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return a->exec(out);
  }

  std::map<std::string, std::string> nobody_env() {
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_RUNTIME_DIR", (home / "runtime").string()},
            {"GSETTINGS_BACKEND", "memory"}};
  }

  void start_daemon() {
    // The daemon runs as the data folder's owner with the network capabilities only, as its unit
    // starts it; it must be able to open /dev/net/tun as a desktop's user can.
    const auto tun_node = dir / "tun";
    if (!fs::exists(tun_node)) {
      ASSERT_EQ(mknod(tun_node.c_str(), S_IFCHR | 0666, makedev(10, 200)), 0) << std::strerror(errno);
    }
    chmod(tun_node.c_str(), 0666);
    daemon_pid = a->spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           "--inh-caps=+net_admin,+net_raw,+net_bind_service",
                           "--ambient-caps=+net_admin,+net_raw,+net_bind_service", (app / "zephlin").string(),
                           "--core-daemon", "--data-dir", data.string()},
                          nobody_env(), tun_node.string());
    ASSERT_GT(daemon_pid, 0);
    // A killed daemon leaves its socket file behind: only a socket that takes a connection is this one.
    ASSERT_TRUE(eventually([&] { return accepts(data / "runtime" / "daemon.sock"); })) << "the daemon never started";
  }

  static bool accepts(const fs::path& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  // as_root: the program itself holds every right (no daemon): it runs the TUN kernel as its own child.
  void start_invoker(bool ipv6, bool exclude_lan = false, const std::vector<std::string>& switches = {},
                     bool as_root = false) {
    std::vector<std::string> argv{(app / "zephlin-invoke").string(), "--data-dir", data.string(), "--secret-store", "file"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    invoker = std::make_unique<InvokeSession>(as_root ? a->exec(argv) : as_nobody(argv, false), nobody_env());
    ASSERT_GT(invoker->pid(), 0);
    auto nodes = json::array({{{"id", "tun-node"}, {"name", "TUN node"}, {"type", "shadowsocks"}, {"server", kNode},
                               {"port", kNodePort}, {"method", "aes-128-gcm"}, {"password", "tun-test-password"}}});
    invoker->ok("import_nodes", {{"nodes", nodes}});
    invoker->ok("select_node", {{"nodeId", "tun-node"}});
    invoker->ok("update_settings", {{"patch", {{"tun", true}, {"systemProxy", false}, {"ipv6", ipv6}, {"excludeLanMulticast", exclude_lan}}}});
  }

  // The leak test's public services beyond the node, each answering with the address a request came
  // from; the invoker's switches that point it at them.
  std::vector<std::string> start_leak_services() {
    for (const char* host : {kOutside4, kOutside6}) {
      auto s = std::make_shared<httplib::Server>();
      leak_service_routes(*s);
      bool bound = false;
      b->run_inside([&] { bound = s->bind_to_port(host, kLeakPort); });
      EXPECT_TRUE(bound) << host;
      server_threads.emplace_back([s] { s->listen_after_bind(); });
      servers.push_back(s);
    }
    const std::string v4 = std::string("http://") + kOutside4 + ":" + std::to_string(kLeakPort);
    const std::string v6 = std::string("http://[") + kOutside6 + "]:" + std::to_string(kLeakPort);
    return {"--public-service", "ip-geo=" + v4, "--public-service", "ipv6-echo=" + v6, "--public-service",
            "dns-echo=" + v4};
  }

  json connect() {
    auto r = invoker->call("connect", {{"input", json::object()}});
    if (!r.contains("ok")) {
      // What the kernel said, for the failure message: its own check of the configuration it got.
      std::string out;
      run_command(a->exec({(app / "vendor" / "sing-box" / "zephlin-core").string(), "check", "-c",
                           (data / "runtime" / "config.json").string(), "--disable-color"}),
                  &out);
      r["kernel_check"] = out;
      r["config"] = read_file(data / "runtime" / "config.json");
    }
    return r;
  }

  // Connected, with the tunnel carrying traffic by the node.
  void connect_carrying() {
    auto r = connect();
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    ASSERT_EQ(r["ok"]["tunActive"], true) << r.dump();
    ASSERT_FALSE(direct(who(kOutside4))) << "the tunnel carries traffic by the node";
  }

  // Who the origin beyond the node saw calling: the client's own address when the request went direct.
  std::string who(const std::string& host, long timeout_s = 2) { return http_get(*a, host, kHttpPort, "/who", timeout_s); }
  static bool direct(const std::string& caller) { return caller == "10.251.0.1" || caller == "fd51::1"; }

  struct Probes {
    int direct = 0, proxied = 0, failed = 0;
  };
  // Requests to host one after another until done() or limit: where each went.
  template <class F>
  Probes probe_until(const std::string& host, F&& done, std::chrono::milliseconds limit) {
    Probes p;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !done()) {
      const std::string caller = who(host, 1);
      if (caller.empty()) ++p.failed;
      else if (direct(caller)) ++p.direct;
      else ++p.proxied;
      std::this_thread::sleep_for(100ms);
    }
    return p;
  }

  // The kernel running in namespace A, found by its name.
  int kernel_in_a() {
    std::string pids;
    run_command({"ip", "netns", "pids", a->name()}, &pids);
    std::istringstream in(pids);
    for (int pid; in >> pid;)
      if (read_file("/proc/" + std::to_string(pid) + "/comm").rfind("zephlin-core", 0) == 0 && alive(pid)) return pid;
    return 0;
  }
  int kernel_pid() {
    auto text = read_file(data / "runtime" / "kernel.pid");
    return text.empty() ? 0 : std::stoi(text);
  }
  // Running, not a zombie: a kernel whose daemon is gone is no child of anyone here.
  static bool alive(int pid) {
    if (pid <= 0) return false;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  void kill_daemon() {
    ASSERT_GT(daemon_pid, 0);
    kill(daemon_pid, SIGKILL);
    waitpid(daemon_pid, nullptr, 0);
    daemon_pid = -1;
  }

  TempDir dir;
  fs::path app = dir / "app";
  fs::path data = dir / "data";
  fs::path home = dir / "home";
  std::unique_ptr<NetNs> a, b;
  std::string veth;
  std::string before;
  std::vector<std::shared_ptr<httplib::Server>> servers;
  std::vector<std::thread> server_threads;
  int echo_fd = -1;
  std::thread echo_thread;
  std::unique_ptr<InvokeSession> node_session, invoker;
  int daemon_pid = -1;
};

TEST_F(TunNamespace, TrafficOfAnUnawareProgramGoesThroughTheNodeAndNothingLeaksPastIt) {
  // The plain route reaches the servers beyond the node too: that is the leak strict routing closes.
  ASSERT_EQ(http_get(*a, kOutside4, kHttpPort), std::string("outside says hello over ") + kOutside4);
  start_daemon();
  start_invoker(true, true);
  auto r = connect();
  ASSERT_TRUE(r.contains("ok")) << r.dump() << "\n" << invoker->call("get_logs").dump();
  EXPECT_EQ(r["ok"]["tunActive"], true) << r.dump();
  auto status = invoker->ok("get_status");
  EXPECT_EQ(status["connected"], true) << status.dump();
  EXPECT_EQ(status["tun_active"], true) << status.dump();
  EXPECT_NE(routing_dump(*a), before) << "the kernel's rules and routes are in place";

  Capture capture(*a, veth);
  ASSERT_TRUE(capture.ok()) << "cannot capture on " << veth;
  EXPECT_EQ(http_get(*a, kOutside4, kHttpPort), std::string("outside says hello over ") + kOutside4);
  EXPECT_EQ(http_get(*a, kOutside6, kHttpPort), std::string("outside says hello over ") + kOutside6);
  EXPECT_EQ(udp_exchange(*a, kOutside4, kEchoPort, "ping"), "echo:ping");
  // Queries to any resolver are answered by the kernel, none goes out to the resolver named.
  auto dns = dns_query(*a, "192.0.2.53", "example.zephlin.test");
  EXPECT_TRUE(dns.answered) << "the kernel answers a query to any resolver";
  std::this_thread::sleep_for(300ms);
  auto seen = capture.destinations();
  for (const char* never : {kOutside4, kOutside6, "192.0.2.53"})
    EXPECT_EQ(seen.count(never), 0u) << never << " was reached by the plain interface";
  EXPECT_EQ(seen.count(kNode), 1u) << "the traffic went to the node";

  // What the settings exclude still works: the LAN next door directly, the machine's own loopback.
  EXPECT_EQ(http_get(*a, kNode, kHttpPort), std::string("outside says hello over ") + kNode);
  EXPECT_EQ(http_get(*a, "127.0.0.1", kHttpPort), "loopback");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(capture.endpoints().count(std::string(kNode) + ":" + std::to_string(kHttpPort)), 1u)
      << "the LAN address was reached directly";

  auto off = invoker->call("disconnect");
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  EXPECT_TRUE(eventually([&] { return routing_dump(*a) == before; }))
      << "left behind:\n" << routing_dump(*a) << "\nbefore:\n" << before;
  EXPECT_FALSE(invoker->ok("get_status").value("tun_active", false));
}

TEST_F(TunNamespace, WithoutIpv6NoIpv6ConnectionEscapesAnIpv4OnlyTunnel) {
  start_daemon();
  start_invoker(false);
  auto r = connect();
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_EQ(r["ok"]["tunActive"], true) << r.dump();
  Capture capture(*a, veth);
  ASSERT_TRUE(capture.ok());
  EXPECT_EQ(http_get(*a, kOutside4, kHttpPort), std::string("outside says hello over ") + kOutside4);
  EXPECT_EQ(http_get(*a, kOutside6, kHttpPort), "") << "IPv6 reached the outside around the tunnel";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(capture.destinations().count(kOutside6), 0u) << "an IPv6 packet left by the plain interface";
}

TEST_F(TunNamespace, WithoutTheDaemonConnectSaysTunIsNotOnAndLeavesTheRoutesAlone) {
  start_invoker(false);
  auto r = connect();
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["tunActive"], false) << r.dump();
  auto status = invoker->ok("get_status");
  EXPECT_EQ(status.value("tun_active", false), false) << status.dump();
  bool warned = false;
  const auto logs = invoker->ok("get_logs");
  for (const auto& e : logs["entries"])
    warned = warned || e.value("message", "").find("TUN 模式已开启但无权限") != std::string::npos;
  EXPECT_TRUE(warned) << "the log says why TUN is off: " << logs.dump();
  EXPECT_EQ(routing_dump(*a), before) << "no rule or route was added";
}

TEST_F(TunNamespace, AKilledKernelHoldsEveryPacketUntilItIsBackAndDisconnectLeavesNoRuleOfOurs) {
  start_daemon();
  start_invoker(false);
  ASSERT_NO_FATAL_FAILURE(connect_carrying());
  Capture capture(*a, veth);
  ASSERT_TRUE(capture.ok());
  for (int kill_no = 0; kill_no < 2; ++kill_no) {
    const int pid = kernel_pid();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // Probes all through the gap: none may reach the origin from the client's own address.
    auto p = probe_until(
        kOutside4,
        [&] {
          const int now = kernel_pid();
          return now != 0 && now != pid && alive(now) && !who(kOutside4).empty();
        },
        40s);
    EXPECT_EQ(p.direct, 0) << "probes went direct while the kernel was down (kill " << kill_no << ")";
    EXPECT_GT(p.failed + p.proxied, 0);
    EXPECT_FALSE(direct(who(kOutside4))) << "the kernel was not brought back";
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(capture.destinations().count(kOutside4), 0u) << "a packet left by the plain interface";
  EXPECT_EQ(capture.destinations().count("192.0.2.53"), 0u);
  auto off = invoker->call("disconnect");
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  EXPECT_TRUE(eventually([&] { return routing_dump(*a) == before; }))
      << "left behind:\n" << routing_dump(*a) << "\nbefore:\n" << before;
  EXPECT_TRUE(direct(who(kOutside4))) << "the plain network is back after the disconnect";
}

// Run as root with no daemon, the program runs the TUN kernel itself and puts the same hold in before
// it: killed, the kernel takes nothing of the client's out by the plain interface, the status says the
// traffic is held, and only the disconnect gives the plain network back.
TEST_F(TunNamespace, AKernelTheProgramRunsItselfHoldsEveryPacketOnceKilledUntilTheDisconnect) {
  start_invoker(false, false, {}, true);
  ASSERT_NO_FATAL_FAILURE(connect_carrying());
  Capture capture(*a, veth);
  ASSERT_TRUE(capture.ok());
  const int pid = kernel_in_a();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return kernel_in_a() == 0; }));
  // Nothing brings it back: every probe fails, none goes direct.
  auto p = probe_until(kOutside4, [] { return false; }, 4s);
  EXPECT_EQ(p.direct, 0) << "probes went direct after the kernel was killed";
  EXPECT_GT(p.failed, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(capture.destinations().count(kOutside4), 0u) << "a packet left by the plain interface";
  auto status = invoker->ok("get_status");
  EXPECT_EQ(status.value("tun_held", false), true) << status.dump();
  EXPECT_EQ(status.value("connected", false), true) << status.dump();
  auto off = invoker->call("disconnect");
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  EXPECT_TRUE(eventually([&] { return routing_dump(*a) == before; }))
      << "left behind:\n" << routing_dump(*a) << "\nbefore:\n" << before;
  EXPECT_TRUE(direct(who(kOutside4))) << "the plain network is back after the disconnect";
}

TEST_F(TunNamespace, ARestartThatCannotSucceedKeepsTrafficInAndTheStatusSaysSo) {
  start_daemon();
  start_invoker(false);
  auto r = connect();
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_EQ(r["ok"]["tunActive"], true) << r.dump();
  int mixed = 0;
  const std::string config = read_file(data / "runtime" / "config.json");
  const json doc = json::parse(config);
  for (const auto& in : doc["inbounds"])
    if (in.value("type", "") == "mixed" && in.contains("listen_port")) mixed = in["listen_port"].get<int>();
  ASSERT_GT(mixed, 0) << config;
  Capture capture(*a, veth);
  ASSERT_TRUE(capture.ok());
  const int pid = kernel_pid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Another program takes the kernel's port the moment it is free: no restart can succeed.
  int blocker = -1;
  ASSERT_TRUE(eventually([&] {
    a->run_inside([&] {
      blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      socklen_t len = 0;
      auto at = address("127.0.0.1", mixed, len);
      if (::bind(blocker, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(blocker, 4) != 0) {
        ::close(blocker);
        blocker = -1;
      }
    });
    return blocker >= 0;
  }, 5s));
  auto p = probe_until(kOutside4, [] { return false; }, 12s);
  EXPECT_EQ(p.direct, 0) << "probes went direct while no kernel could start";
  EXPECT_EQ(p.proxied, 0);
  auto status = invoker->ok("get_status");
  EXPECT_EQ(status["connected"], true) << status.dump();
  EXPECT_EQ(status.value("tun_active", true), false) << status.dump();
  const std::string state = status.value("kernel_state", "");
  EXPECT_TRUE(state == "restarting" || state == "failed") << status.dump();
  EXPECT_EQ(status.value("tun_held", false), true) << status.dump();
  EXPECT_NE(status.value("message", json()).dump().find("阻断"), std::string::npos) << status.dump();
  EXPECT_EQ(capture.destinations().count(kOutside4), 0u) << "a packet left by the plain interface";
  ::close(blocker);
  auto off = invoker->call("disconnect");
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  EXPECT_TRUE(eventually([&] { return routing_dump(*a) == before; }))
      << "left behind:\n" << routing_dump(*a) << "\nbefore:\n" << before;
}

TEST_F(TunNamespace, AKilledDaemonLeavesTheKernelCarryingAndTheNextDaemonTakesItOver) {
  start_daemon();
  start_invoker(false);
  auto r = connect();
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_EQ(r["ok"]["tunActive"], true) << r.dump();
  const int kernel = kernel_pid();
  Capture capture(*a, veth);
  ASSERT_TRUE(capture.ok());
  kill_daemon();
  // Each connection the kernel carries is a line of its log: with the log's pipe ending in the dead
  // daemon, the first of them ended the kernel.
  int count = 0;
  auto p = probe_until(kOutside4, [&] { return ++count > 20; }, 30s);
  EXPECT_EQ(p.direct, 0);
  EXPECT_EQ(p.proxied, 20) << "failed: " << p.failed;
  EXPECT_TRUE(alive(kernel)) << "the kernel went with its daemon";
  EXPECT_EQ(capture.destinations().count(kOutside4), 0u) << "a packet left by the plain interface";

  start_daemon();
  EXPECT_TRUE(eventually([&] { return invoker->ok("get_status").value("kernel_state", "") == "running"; }))
      << invoker->ok("get_status").dump();
  EXPECT_EQ(kernel_pid(), kernel) << "the next daemon took the same kernel over";
  EXPECT_FALSE(direct(who(kOutside4)));
  auto off = invoker->call("disconnect");
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  EXPECT_TRUE(eventually([&] { return !alive(kernel); })) << "the kernel still runs";
  EXPECT_TRUE(eventually([&] { return routing_dump(*a) == before; }))
      << "left behind:\n" << routing_dump(*a) << "\nbefore:\n" << before;
}

TEST_F(TunNamespace, ADisconnectThatCannotReachTheDaemonSaysSoAndTheNextDaemonBringsNothingBack) {
  start_daemon();
  start_invoker(false);
  auto r = connect();
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_EQ(r["ok"]["tunActive"], true) << r.dump();
  const int kernel = kernel_pid();
  kill_daemon();
  auto off = invoker->call("disconnect");
  EXPECT_FALSE(off.contains("ok")) << "a disconnect the daemon never saw is no success: " << off.dump();
  EXPECT_NE(off.dump().find("断开未完成"), std::string::npos) << off.dump();
  EXPECT_FALSE(fs::exists(data / "runtime" / "kernel.desired")) << "the wish outlived the disconnect";
  EXPECT_EQ(invoker->ok("get_status")["connected"], false);

  start_daemon();
  EXPECT_TRUE(eventually([&] { return !alive(kernel); })) << "the next daemon left the kernel running";
  EXPECT_TRUE(eventually([&] { return routing_dump(*a) == before; }))
      << "left behind:\n" << routing_dump(*a) << "\nbefore:\n" << before;
  std::this_thread::sleep_for(3s);  // past a watchdog tick of the new daemon
  EXPECT_FALSE(alive(kernel_pid())) << "TUN came back";
  EXPECT_TRUE(direct(who(kOutside4))) << "the plain network, no tunnel";
}

TEST_F(TunNamespace, Ipv6ConnectionsThroughTheTunnelSendNothingByThePlainInterfaceLater) {
  start_daemon();
  start_invoker(true);
  auto r = connect();
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_EQ(r["ok"]["tunActive"], true) << r.dump();
  Capture capture(*a, veth);
  ASSERT_TRUE(capture.ok());
  for (int i = 0; i < 10; ++i) {
    const std::string caller = who(kOutside6);
    EXPECT_FALSE(caller.empty());
    EXPECT_FALSE(direct(caller)) << caller;
  }
  // The stack's late acknowledgements and resets come 15 and 30 s after a connection.
  std::this_thread::sleep_for(36s);
  EXPECT_EQ(capture.destinations().count(kOutside6), 0u) << "an IPv6 packet went to the origin by the plain interface";
}

TEST_F(TunNamespace, NoQueryOfAnyTypeNorALocalSuffixLeavesBesideTheNode) {
  start_daemon();
  start_invoker(false);
  // The encrypted resolver is one of the test's own, beyond the node.
  invoker->ok("update_settings", {{"patch", {{"dnsForeign", "https://203.0.113.53/dns-query"}}}});
  auto r = connect();
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_EQ(r["ok"]["tunActive"], true) << r.dump();
  Capture capture(*a, veth);
  ASSERT_TRUE(capture.ok());
  const struct {
    const char* name;
    int type;
  } queries[] = {{"example.zephlin.test", 1},  {"example.zephlin.test", 28}, {"example.zephlin.test", 16},
                 {"example.zephlin.test", 65}, {"example.zephlin.test", 15}, {"_x._tcp.example.zephlin.test", 33},
                 {"printer.local", 1},         {"nas.home", 1},              {"box.lan", 1},
                 {"db.internal", 1},           {"app.localhost", 1},         {"nas.home", 16}};
  for (const auto& q : queries) (void)dns_query(*a, "192.0.2.53", q.name, q.type);
  std::this_thread::sleep_for(1s);
  for (const auto& d : capture.destinations()) {
    if (d.rfind("ff0", 0) == 0) continue;  // the link's own neighbour discovery
    EXPECT_EQ(d, kNode) << d << " was reached by the plain interface";
  }
}

TEST_F(TunNamespace, AKilledDesktopSideLeavesTheTunnelToTheDaemonAndTheNextStartTakesItOver) {
  start_daemon();
  start_invoker(false);
  auto r = connect();
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_EQ(r["ok"]["tunActive"], true) << r.dump();
  const auto kernel = std::stoi(read_file(data / "runtime" / "kernel.pid"));
  invoker->kill9();
  invoker.reset();

  // The daemon keeps the kernel it was asked for: the same process, still carrying traffic by the node.
  std::this_thread::sleep_for(3s);  // past a watchdog tick of the daemon
  EXPECT_EQ(kill(kernel, 0), 0) << "the kernel went with the desktop side";
  Capture capture(*a, veth);
  ASSERT_TRUE(capture.ok());
  EXPECT_EQ(http_get(*a, kOutside4, kHttpPort), std::string("outside says hello over ") + kOutside4);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(capture.destinations().count(kOutside4), 0u) << "the traffic left by the plain interface";

  // The next start adopts it: connected, TUN read back as active, and its disconnect ends it all.
  start_invoker(false);
  auto status = invoker->ok("get_status");
  EXPECT_EQ(status["connected"], true) << status.dump();
  EXPECT_EQ(status["tun_active"], true) << status.dump();
  auto off = invoker->call("disconnect");
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  EXPECT_TRUE(eventually([&] { return kill(kernel, 0) != 0; })) << "the adopted kernel still runs";
  EXPECT_TRUE(eventually([&] { return routing_dump(*a) == before; }))
      << "left behind:\n" << routing_dump(*a) << "\nbefore:\n" << before;
}

// "section · row" of every row the leak test marks as a leak.
std::set<std::string> leak_rows(const json& result) {
  std::set<std::string> out;
  for (const auto& s : result.value("sections", json::array()))
    for (const auto& r : s.value("rows", json::array()))
      if (r.value("status", "") == "leak") out.insert(s.value("title", "") + " · " + r.value("name", ""));
  return out;
}

// The value of the exit section's row named name.
std::string row_value(const json& result, const std::string& name) {
  for (const auto& s : result.value("sections", json::array()))
    for (const auto& r : s.value("rows", json::array()))
      if (s.value("title", "") == "出口" && r.value("name", "") == name) return r.value("value", "");
  return "missing";
}

TEST_F(TunNamespace, TheLeakTestSeesNoLeakThroughTheTunnelAndTheOneARuleAroundTheNodeMakes) {
  auto services = start_leak_services();
  start_daemon();
  start_invoker(true, false, services);
  auto r = connect();
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_EQ(r["ok"]["tunActive"], true) << r.dump();

  // The direct probe leaves by the plain interface as the kernel's own traffic does, the proxied one
  // through the node: the services see two different callers.
  auto clean = invoker->ok("run_leak_test");
  EXPECT_EQ(clean["mode"], "tun") << clean.dump();
  EXPECT_EQ(leak_rows(clean), std::set<std::string>{}) << clean.dump();
  EXPECT_NE(clean["overall"], "leak") << clean.dump();
  EXPECT_EQ(clean["egress"].value("ip", ""), kOutside4) << "the proxied probe left by the node: " << clean.dump();
  // The direct IPv4 probe is bound to the veth and, refused a route by the daemon's hold, goes to the
  // origin as a neighbour on the link, which only this namespace's node answers; the direct IPv6 probe
  // has no such way and is held, as every unmarked packet of a TUN connection is.
  EXPECT_EQ(row_value(clean, "直连 IPv4"), "10.251.0.1 · Japan") << "the direct probe left by the veth";
  EXPECT_NE(row_value(clean, "IPv6 直连"), "fd51::1") << "an unmarked IPv6 packet got past the hold";

  // A rule of the user's sends the service's address around the node: both probes arrive from this
  // machine's own address, and the test says so.
  invoker->ok("upsert_rule", {{"rule", {{"id", "around-the-node"}, {"type", "ip_cidr"},
                                        {"value", std::string(kOutside4) + "/32"}, {"action", "direct"}}}});
  json leaky;
  EXPECT_TRUE(eventually([&] {
    leaky = invoker->ok("run_leak_test");
    return leaky["overall"] == "leak";
  }, 30s)) << leaky.dump();
  EXPECT_EQ(leak_rows(leaky).count("出口 · 代理 IPv4"), 1u) << leaky.dump();
  EXPECT_EQ(leaky["egress"].value("ip", ""), "10.251.0.1") << leaky.dump();
}

// A rule of the user's that sends DNS direct cannot open a DNS leak under TUN: the kernel answers
// port 53 of the tunnel ahead of every rule, so no query reaches the resolver named.
TEST_F(TunNamespace, ARuleSendingDnsDirectStillLeavesEveryQueryToTheKernel) {
  start_daemon();
  start_invoker(false);
  invoker->ok("upsert_rule", {{"rule", {{"id", "dns-direct"}, {"type", "port"}, {"value", "53"}, {"action", "direct"}}}});
  auto r = connect();
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_EQ(r["ok"]["tunActive"], true) << r.dump();
  const auto config = json::parse(read_file(data / "runtime" / "config.json"));
  bool planted = false;
  for (const auto& rule : config["route"]["rules"])
    planted = planted || (rule.value("outbound", "") == "direct" && rule.dump().find("53") != std::string::npos &&
                          !rule.contains("ip_cidr"));
  ASSERT_TRUE(planted) << "the rule is in the kernel's configuration: " << config["route"].dump();
  Capture capture(*a, veth);
  ASSERT_TRUE(capture.ok());
  EXPECT_TRUE(dns_query(*a, "192.0.2.53", "example.zephlin.test").answered) << "the kernel answers";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(capture.destinations().count("192.0.2.53"), 0u) << "a query went out to the resolver";
}

}  // namespace
}  // namespace zephlin::test
