// The unlock detection: each service's answer read by its rule through a real proxy to a loopback
// server, the probe kernel's port and life, and the job's workers, events and failures.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <system_error>

#include "core/diagnostics/unlock_detector/detector.hpp"
#include "core/diagnostics/unlock_detector/probe.hpp"
#include "core/diagnostics/unlock_detector/services.hpp"
#include "core/state/services/app_handle.hpp"
#include "core/state/endpoints/endpoints.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/posix_net_probe.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "support/fake_net_probe.hpp"
#include "support/fake_process_runner.hpp"
#include "support/fake_system.hpp"
#include "support/fixed_clock.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"
#include "support/temp_dir.hpp"
#include "util/time_util.hpp"

namespace zephlin::test {
namespace {
namespace ud = unlock_detector;

// Turns a service name into a path folder: letters and digits only, in lower case, so Disney+
// becomes disney and Bilibili HK/TW becomes bilibilihktw. The casts keep a byte above 127 from
// reaching isalnum as a negative number, which is undefined.
std::string folder_of(std::string_view name) {
  std::string out;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

ProxyNode node(const std::string& id) {
  ProxyNode n;
  n.id = id;
  n.name = "Node " + id;
  n.type = "socks";
  n.server = "127.0.0.1";
  n.port = 1080;
  return n;
}

// Services answer by the folder they are asked under: status codes, bodies, a redirect, silence.
class UnlockProbe : public ::testing::Test {
 protected:
  // The environment joins real and fake parts: a real HTTP client, proxy and loopback server carry
  // the requests, while the process runner, port picker and sleeper are fakes. The server's
  // handler reads the answers anew for each request; statuses, bodies and the other answers are
  // declared before services, so they exist before the server and outlive it.
  UnlockProbe()
      : services([this](httplib::Server& s) {
          // The first group is the folder and so the service. Answers are tried in order: echo and
          // geo, the one redirecting path, a body, then a status. A folder with a body is answered
          // 200 and its status entry is not looked at; one with neither gets 200 without content.
          s.Get(R"(/([a-z0-9]+)(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string f = req.matches[1];
            if (f == "echo") return res.set_content(echo_body, "application/json");
            if (f == "geo") return res.set_content(geo_body, "application/json");
            if (f == "netflix" && netflix_redirect && req.path == "/netflix/title/80018499") {
              res.status = 302;
              res.set_header("Location", "/netflix/landing");
              return;
            }
            auto body = bodies.find(f);
            if (body != bodies.end()) return res.set_content(body->second, "text/html");
            auto st = statuses.find(f);
            res.status = st == statuses.end() ? 200 : st->second;
          });
        }) {
    // The port handed out as free is the one the proxy already listens on, and it is the only one
    // listed as reachable. So the probe finds its kernel ready though the fake runner starts no
    // process.
    net->free_ports = {static_cast<std::uint16_t>(proxy.port())};
    net->open = {"127.0.0.1:" + std::to_string(proxy.port())};
    env.kernel = dir / "zephlin-core";
    env.folder = dir / "runtime";
    env.runner = runner;
    env.net = net;
    env.http = std::shared_ptr<platform::HttpClient>(platform::make_curl_http_client());
    // An aliasing shared_ptr with no owner: it points at the member and deletes nothing. env is
    // declared after sleeper and is destroyed before it.
    env.sleeper = std::shared_ptr<util::Sleeper>(std::shared_ptr<void>(), &sleeper);
    env.clock = &util::system_clock();
    env.policy = platform::HostPolicy::allow_loopback_for_tests();
    env.ip_echo = services.url("/echo");
    env.ip_geo = services.url("/geo");
    for (const auto& s : endpoints::kUnlockServiceOrigins) env.origins.push_back(services.url("/" + folder_of(s.service)));
    env.node_outbound = [](const ProxyNode& n) -> util::Result<util::Json> {
      return util::Json{{"type", "socks"}, {"tag", n.name}, {"server", n.server}, {"server_port", n.port}};
    };
    env.report_error = [this](const std::string& m) { errors.push_back(m); };
  }

  TempDir dir;
  LoopbackProxy proxy;  // stands in for the node's kernel on the probe port
  std::map<std::string, int> statuses;
  std::map<std::string, std::string> bodies;
  bool netflix_redirect = false;
  std::string echo_body = R"({"ip":"203.0.113.7"})";
  std::string geo_body = R"({"country":"日本","countryCode":"JP"})";
  LoopbackHttpServer services;
  std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<FakeNetProbe> net = std::make_shared<FakeNetProbe>();
  FakeSleeper sleeper;
  std::vector<std::string> errors;
  ud::ProbeEnv env;
};

TEST_F(UnlockProbe, EachServiceReadsByItsRule) {
  // The same code means different things by service: 403 is restricted for ChatGPT and Claude but
  // a failure for Amazon Prime, 500 fails YouTube and restricts TVB, and 401 still counts as
  // unlocked for OpenAI. Folders with no entry, such as tiktok, answer 200.
  statuses = {{"netflix", 404}, {"chatgpt", 403}, {"youtube", 500}, {"amazonprime", 403}, {"tvb", 500},
              {"openai", 401}, {"claude", 403}, {"steam", 503}, {"epicgames", 302}};
  bodies = {{"disney", std::string(120, 'x')}, {"bilibili", R"({"code":0,"message":"0"})"},
            {"bilibilihktw", R"({"code":-10403})"}};
  const auto row = ud::probe_node(node("a"), env);
  const std::map<std::string, std::string> expected = {
      {"Netflix", "受限"}, {"Disney+", "解锁"},      {"ChatGPT", "受限"}, {"YouTube", "失败"},
      {"TikTok", "解锁"},  {"Amazon Prime", "失败"}, {"TVB", "受限"},     {"OpenAI", "解锁"},
      {"Claude", "受限"},  {"Steam", "失败"},        {"Bilibili", "解锁"}, {"Gemini", "解锁"},
      {"Epic Games", "解锁"}};
  for (const auto& [name, status] : expected) EXPECT_EQ(row.services.at(name), status) << name;
  EXPECT_EQ(row.services.size(), 25u);
  // The three Bilibili entries ask the same address; the test server tells them apart by folder.
  EXPECT_EQ(row.services.at("Bilibili HK/TW"), "受限");
  EXPECT_EQ(row.ip, "203.0.113.7");
  EXPECT_EQ(row.country, "日本");
  EXPECT_TRUE(errors.empty());
  // Every request went through the probe's proxy, and the configuration file is gone.
  EXPECT_GE(proxy.targets().size(), 26u);
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime" / "unlock-a.json"));
  ASSERT_EQ(runner->spawn_calls().size(), 1u);
  // The order of arguments matters to other tests too: the configuration path is at index 3, where
  // the test of odd ids reads it.
  EXPECT_EQ(runner->spawn_calls()[0].argv,
            (std::vector<std::string>{(dir / "zephlin-core").string(), "run", "-c",
                                      (dir / "runtime" / "unlock-a.json").string(), "-D", (dir / "runtime").string()}));
  EXPECT_FALSE(runner->last_child()->running());
}

TEST_F(UnlockProbe, RedirectsAreFollowedAndMarkersWinOverSize) {
  // The title page now answers 302 and its landing page 200, and the second answer is the one that
  // counts.
  netflix_redirect = true;
  // More than 200 characters would pass by size alone; the text about the region must decide
  // first.
  bodies = {{"disney", "<html>Sorry, Disney+ is not available in your region.</html>" + std::string(200, ' ')}};
  statuses = {{"openai", 403}};
  const auto row = ud::probe_node(node("a"), env);
  EXPECT_EQ(row.services.at("Netflix"), "解锁");
  EXPECT_EQ(row.services.at("Disney+"), "受限");
  EXPECT_EQ(row.services.at("OpenAI"), "受限");
}

TEST_F(UnlockProbe, EgressCountryFallsBackAndAnswersNotKnown) {
  struct Case {
    std::string geo;
    std::optional<std::string> country;
  };
  // A null country counts as present: it gives 未知 and countryCode is not read, while a missing one
  // falls back to countryCode.
  for (const Case& c : std::vector<Case>{{R"({"countryCode":"SG"})", "SG"},
                                         {R"({"country":null,"countryCode":"SG"})", "未知"},
                                         {"not json", "未知"}}) {
    geo_body = c.geo;
    net->free_ports = {static_cast<std::uint16_t>(proxy.port())};
    EXPECT_EQ(ud::probe_node(node("a"), env).country, c.country) << c.geo;
  }
  // An echo that answers something other than an address gives neither key.
  echo_body = R"({"ip":"evil/../x"})";
  net->free_ports = {static_cast<std::uint16_t>(proxy.port())};
  auto row = ud::probe_node(node("a"), env);
  EXPECT_FALSE(row.ip);
  EXPECT_FALSE(row.country);
}

TEST_F(UnlockProbe, AKernelThatEndsAtOnceFailsEveryServiceWithoutWaiting) {
  net->open.clear();
  env.ready_limit = std::chrono::milliseconds(60000);
  // The probe blocks until its kernel ends, so it runs on another thread while this one waits up
  // to 200 × 5 ms = 1 s for the child to appear and then ends it. errors is read only after get()
  // has returned, when that thread no longer writes to it.
  auto row_future = std::async(std::launch::async, [this] { return ud::probe_node(node("b"), env); });
  for (int i = 0; i < 200 && runner->children().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(runner->children().empty());
  runner->last_child()->exit({1, 0});
  const auto row = row_future.get();
  for (const auto& [name, status] : row.services) EXPECT_EQ(status, "失败") << name;
  EXPECT_EQ(errors, std::vector<std::string>{"sing-box 启动后立即退出"});
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime" / "unlock-b.json"));
  EXPECT_EQ(runner->spawn_calls().size(), 1u) << "a kernel that refused the node is not started again";
}

// A port picked free can go to another socket before the kernel binds it: the kernel then ends
// saying so, or never listens there. That says nothing of the node, so the probe starts the kernel
// once more on another port; lost twice, the node is left untested rather than failed.
TEST_F(UnlockProbe, APortLostBeforeTheKernelListensIsTriedOnceMoreOnAnother) {
  enum class Kernel { listens, port_taken, silent };
  struct Case {
    const char* what;
    Kernel first, second;
    const char* every_service;  // nullptr: each service judged by its answer
    std::vector<std::string> errors;
  };
  const std::uint16_t lost = 9, lost_again = 10;  // never reachable through the fake probe
  // The last two rows differ in their result: a port reported taken twice says nothing of the node
  // and leaves 未测 with the last port in the error, while a kernel silent twice counts as 失败 with
  // no error text.
  const std::vector<Case> cases = {
      {"taken, then listening", Kernel::port_taken, Kernel::listens, nullptr, {}},
      {"silent, then listening", Kernel::silent, Kernel::listens, nullptr, {}},
      {"taken twice", Kernel::port_taken, Kernel::port_taken, "未测",
       {"启动 sing-box 失败: 端口 " + std::to_string(lost_again) + " 已被占用"}},
      {"silent twice", Kernel::silent, Kernel::silent, "失败", {}},
  };
  // The readiness wait runs on a clock that its pauses move on.
  FixedClock clock;
  env.clock = &clock;
  // Each pause moves the clock by its own length, so a silent kernel runs into the readiness limit
  // without real waiting.
  sleeper.on_sleep = [&clock](long long ms) { clock.advance(std::chrono::milliseconds(ms)); };
  const auto config = dir / "runtime" / "unlock-a.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t second = c.second == Kernel::listens ? static_cast<std::uint16_t>(proxy.port()) : lost_again;
    net->free_ports = {lost, second};
    errors.clear();
    std::vector<int> listen_ports;
    runner = std::make_shared<FakeProcessRunner>();
    env.runner = runner;
    runner->on_spawn([&](FakeChild& child) {
      // The configuration is read while the kernel is being started, which requires the probe to
      // have written it in full before the spawn, with the port of this very attempt.
      const auto written = util::Json::parse(read_file(config));
      const int port = written["inbounds"][0]["listen_port"].get<int>();
      listen_ports.push_back(port);
      if ((listen_ports.size() == 1 ? c.first : c.second) != Kernel::port_taken) return;
      // The bind error arrives on standard error, with colour codes around its first word, and
      // ahead of the exit, so the probe can tell a lost port from a refused node.
      child.emit_stderr("\x1b[31mFATAL\x1b[0m[0000] start service: start inbound/mixed[mixed-in]: listen tcp 127.0.0.1:" +
                        std::to_string(port) + ": bind: address already in use");
      child.exit({1, 0});
    });
    const auto row = ud::probe_node(node("a"), env);
    EXPECT_EQ(listen_ports, (std::vector<int>{lost, second})) << "one more start, on the port handed out next";
    EXPECT_EQ(errors, c.errors);
    ASSERT_EQ(row.services.size(), 25u);
    if (c.every_service) {
      for (const auto& [name, status] : row.services) EXPECT_EQ(status, c.every_service) << name;
      EXPECT_FALSE(row.ip);
    } else {
      EXPECT_EQ(row.services.at("TikTok"), "解锁");
      EXPECT_EQ(row.ip, "203.0.113.7") << "asked through the kernel on the second port";
    }
    for (const auto& child : runner->children()) EXPECT_FALSE(child->running());
    EXPECT_FALSE(std::filesystem::exists(config));
  }
}

// The system's network, handing out the listed ports as free ones.
class ListedPorts final : public platform::NetProbe {
 public:
  util::Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t port) override {
    return real_->resolve(host, port);
  }
  bool tcp_reachable(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout) override {
    return real_->tcp_reachable(address, port, timeout);
  }
  util::Result<std::unique_ptr<platform::ByteStream>> tcp_connect(const std::string& address, std::uint16_t port,
                                                                  std::chrono::milliseconds connect_timeout,
                                                                  std::chrono::milliseconds io_timeout) override {
    return real_->tcp_connect(address, port, connect_timeout, io_timeout);
  }
  util::Result<Datagram> udp_exchange(const std::string& address, std::uint16_t port, std::string_view datagram,
                                      std::size_t max_bytes, std::chrono::milliseconds timeout,
                                      const DatagramFilter& wanted) override {
    return real_->udp_exchange(address, port, datagram, max_bytes, timeout, wanted);
  }
  // Hands the ports out in list order and answers with an error when none is left. The number is
  // copied before erase, which shifts the rest of the vector.
  util::Result<std::uint16_t> free_loopback_port() override {
    if (ports.empty()) return util::err("no port left");
    const std::uint16_t p = ports.front();
    ports.erase(ports.begin());
    return p;
  }
  std::vector<std::uint16_t> ports;

 private:
  // Everything but the choice of ports goes to the real network, so reachability is tested on live
  // sockets.
  std::unique_ptr<platform::NetProbe> real_ = platform::make_posix_net_probe();
};

// The real kernel on a port an outgoing connection took (bound, not listening): it ends with its
// own words for it, and the probe asks every service through a kernel on the next port.
TEST_F(UnlockProbe, TheRealKernelThatLosesItsPortStartsAgainOnAnother) {
  if (!std::filesystem::exists(ZEPHLIN_KERNEL_PATH)) GTEST_SKIP() << "no kernel at " << ZEPHLIN_KERNEL_PATH;
  const std::uint16_t taken = free_port(), next = free_port();
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(taken);
  // Bound without listen(): a connection to the port is refused, so the probe cannot take the
  // holder for its kernel, while the kernel's own bind to it fails.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto ports = std::make_shared<ListedPorts>();
  ports->ports = {taken, next};
  env.net = ports;
  env.kernel = ZEPHLIN_KERNEL_PATH;
  env.runner = std::make_shared<platform::PosixProcessRunner>();
  const auto row = ud::probe_node(node("a"), env);
  ::close(holder);
  EXPECT_TRUE(ports->ports.empty()) << "both ports were handed out";
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  EXPECT_EQ(row.services.at("TikTok"), "解锁");
  EXPECT_EQ(row.ip, "203.0.113.7");
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime" / "unlock-a.json"));
}

TEST_F(UnlockProbe, AnIdThatIsNoPlainNameStaysOutOfThePath) {
  ud::probe_node(node("../../escape"), env);
  ASSERT_EQ(runner->spawn_calls().size(), 1u);
  // Index 3 is the file after -c. The id's slashes and double dots may not survive in it: the file
  // must lie directly in runtime.
  const std::string file = runner->spawn_calls()[0].argv[3];
  EXPECT_EQ(std::filesystem::path(file).parent_path(), dir / "runtime");
  EXPECT_EQ(file.find(".."), std::string::npos) << file;
}

TEST_F(UnlockProbe, SetupFailuresFailEveryServiceAndSayWhy) {
  runner->set_spawn_failure("No such file or directory (os error 2)");
  auto row = ud::probe_node(node("c"), env);
  EXPECT_EQ(row.services.at("Netflix"), "失败");
  EXPECT_EQ(errors, std::vector<std::string>{"启动 sing-box 失败: No such file or directory (os error 2)"});
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime" / "unlock-c.json"));
  // No port left to hand out: nothing is started.
  runner->set_spawn_failure(std::nullopt);
  net->free_ports.clear();
  errors.clear();
  row = ud::probe_node(node("c"), env);
  EXPECT_EQ(row.services.at("Gemini"), "失败");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("启动 sing-box 失败: ", 0), 0u);
}

TEST(UnlockProbeConfig, OnlyExitIsTheNodeBehindALoopbackInbound) {
  // The outbound's own tag x is replaced by the given name, because route.final finds the exit by
  // that tag; the two have to match.
  auto c = ud::build_probe_config(util::Json{{"type", "socks"}, {"tag", "x"}}, "Node A", 40123);
  EXPECT_EQ(c["inbounds"][0], (util::Json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 40123}}));
  EXPECT_EQ(c["outbounds"][0]["tag"], "Node A");
  EXPECT_EQ(c["outbounds"][1]["type"], "direct");
  EXPECT_EQ(c["route"]["final"], "Node A");
  EXPECT_EQ(c["route"]["rules"][0]["ip_cidr"][3], "127.0.0.0/8");
}

TEST(UnlockRows, TheOriginsOfTheDefaultsFollowTheServiceTable) {
  const auto& table = ud::service_table();
  ASSERT_EQ(table.size(), std::size(endpoints::kUnlockServiceOrigins));
  // A row is matched with its origin by index alone; one entry out of place would send a service's
  // request to another service's address.
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_STREQ(table[i].name, endpoints::kUnlockServiceOrigins[i].service);
    EXPECT_EQ(std::string(endpoints::kUnlockServiceOrigins[i].origin).rfind("https://", 0), 0u);
  }
}

TEST(UnlockRows, ServicesAreWrittenInByteOrderAndAbsentKeysLeftOut) {
  ud::UnlockNodeResult row = ud::failure_row(node("z"));
  auto j = ud::to_json(row);
  ASSERT_EQ(j["services"].size(), 25u);
  // Byte order puts capitals before small letters, so iQIYI comes after every name that starts
  // with a capital.
  EXPECT_EQ(j["services"].begin().key(), "Amazon Prime");
  EXPECT_EQ((--j["services"].end()).key(), "iQIYI");
  EXPECT_FALSE(j.contains("ip"));
  EXPECT_EQ(ud::to_json(ud::UnlockJob{}).dump(), R"({"running":false,"total":0,"done":0,"results":[]})");
}

// Events as the front end would get them.
class Events final : public AppHandle {
 public:
  // Workers call this from their own threads, hence the lock here and in taken(), which hands back
  // a copy so that the test can walk it while events go on arriving.
  void emit(std::string_view event, const util::OJson& payload) override {
    std::lock_guard<std::mutex> g(m);
    seen.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, util::OJson>> taken() {
    std::lock_guard<std::mutex> g(m);
    return seen;
  }
  std::mutex m;
  std::vector<std::pair<std::string, util::OJson>> seen;
};

class UnlockJobs : public ::testing::Test {
 protected:
  UnlockJobs() {
    detector.probe = [this](const ProxyNode& n, const ud::ProbeEnv&) {
      const int now = ++active;
      int seen = peak.load();
      // Raises peak to the number now active. A failed exchange reloads seen, so the loop ends
      // either when this thread has stored its value or when another has stored one as high.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      {
        // Each probe is held here until release(), so a test can look at a job that is certainly
        // still running.
        std::unique_lock<std::mutex> l(gate_m);
        gate_cv.wait(l, [this] { return open; });
      }
      --active;
      return ud::failure_row(n);
    };
  }
  std::vector<ProxyNode> nodes(int n) {
    std::vector<ProxyNode> out;
    for (int i = 0; i < n; ++i) out.push_back(node(std::to_string(i)));
    return out;
  }
  void release() {
    std::lock_guard<std::mutex> g(gate_m);
    open = true;
    gate_cv.notify_all();
  }
  ~UnlockJobs() override { release(); }

  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
  // Declared before events and the gate, so destroyed after them: a test that has started workers
  // calls wait() before it ends, or they could use members that are gone.
  ud::UnlockDetector detector{clock};
  Events events;
  std::atomic<int> active{0}, peak{0};
  std::mutex gate_m;
  std::condition_variable gate_cv;
  bool open = false;
};

TEST_F(UnlockJobs, AtMostFiveWorkersAndOneJobAtATime) {
  ASSERT_TRUE(detector.start_job(&events, nodes(12), {}));
  auto job = detector.job_status();
  EXPECT_TRUE(job.running);
  EXPECT_EQ(job.total, 12u);
  EXPECT_EQ(job.done, 0u);
  EXPECT_TRUE(job.startedAt);
  EXPECT_FALSE(job.finishedAt);
  // Up to 400 × 5 ms = 2 s for five workers to reach the gate together; released earlier, they
  // might never overlap and the peak would fall short.
  for (int i = 0; i < 400 && active < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(detector.start_job(&events, nodes(1), {}));
  release();
  detector.wait();
  EXPECT_EQ(peak.load(), 5);
  job = detector.job_status();
  EXPECT_FALSE(job.running);
  EXPECT_EQ(job.done, 12u);
  EXPECT_EQ(job.results.size(), 12u);
  EXPECT_TRUE(job.finishedAt);
  const auto seen = events.taken();
  ASSERT_EQ(seen.size(), 13u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(seen[i].first, ud::kProgressEvent);
  EXPECT_EQ(seen.back().first, ud::kFinishedEvent);
  EXPECT_EQ(seen.back().second["running"], false);
  EXPECT_EQ(seen.back().second["done"], 12);
}

TEST_F(UnlockJobs, ThreeNodesRunThreeWorkersAndANewJobDropsTheOldRows) {
  release();
  ASSERT_TRUE(detector.start_job(&events, nodes(3), {}));
  detector.wait();
  // An upper bound only, as the gate is open and quick probes need not overlap.
  EXPECT_EQ(peak.load() <= 3, true);
  // Puts an error into the finished job, which the next start has to clear along with the rows.
  detector.report_error("old");
  ASSERT_TRUE(detector.start_job(&events, nodes(1), {}));
  detector.wait();
  auto job = detector.job_status();
  EXPECT_EQ(job.total, 1u);
  EXPECT_EQ(job.results.size(), 1u);
  EXPECT_FALSE(job.error);
}

TEST_F(UnlockJobs, WorkersThatCannotStartStillEndTheJobWithARowPerNode) {
  release();
  int started = 0;
  // The first call is for the job thread and the counter lets only that one through; with no
  // worker to take them, the four nodes still get failure rows.
  detector.start_thread = [&started](std::function<void()> f) -> util::Result<std::thread> {
    // The job thread starts; its workers do not.
    if (started++ == 0) return std::thread(std::move(f));
    return util::err("系统拒绝了新线程");
  };
  ASSERT_TRUE(detector.start_job(&events, nodes(4), {}));
  detector.wait();
  auto job = detector.job_status();
  EXPECT_FALSE(job.running);
  ASSERT_EQ(job.results.size(), 4u);
  EXPECT_EQ(job.results[2].services.at("Netflix"), "失败");
  ASSERT_TRUE(job.error);
  EXPECT_EQ(job.error->rfind("启动检测线程失败: ", 0), 0u);
  // Not even the job thread: the job is finished at once instead of staying "running".
  detector.start_thread = [](std::function<void()>) -> util::Result<std::thread> { return util::err("系统拒绝了新线程"); };
  ASSERT_TRUE(detector.start_job(&events, nodes(2), {}));
  job = detector.job_status();
  EXPECT_FALSE(job.running);
  EXPECT_EQ(job.results.size(), 2u);
  EXPECT_EQ(events.taken().back().first, ud::kFinishedEvent);
}

TEST(UnlockShutdown, EndingTheProgramStopsARunningJob) {
  Events events;
  {
    // Leaving this block destroys the detector with the job still running. Its destructor has to
    // raise the cancel flag and wait for the threads; events, declared outside, outlives them and
    // can be read afterwards.
    ud::UnlockDetector d(std::make_shared<FixedClock>());
    d.probe = [](const ProxyNode& n, const ud::ProbeEnv& env) {
      // A probe that would take minutes, but gives up when told to.
      while (!(env.cancel && env.cancel->load())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return ud::failure_row(n);
    };
    std::vector<ProxyNode> many;
    for (int i = 0; i < 20; ++i) many.push_back(node(std::to_string(i)));
    ASSERT_TRUE(d.start_job(&events, many, {}));
  }
  const auto seen = events.taken();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, ud::kFinishedEvent);
  // The nodes no worker took still have their row.
  EXPECT_EQ(seen.back().second["results"].size(), 20u);
}

TEST(UnlockRules, StatusCodesAndBodies) {
  using ud::Rule;
  struct Case {
    Rule rule;
    std::uint16_t status;
    const char* want;
  };
  // Status 0 is no HTTP status: it means failure under the openai rule but restricted under
  // lenient. 399 is still unlocked under standard, and 403 is restricted there but a failure under
  // simple.
  for (const Case& c : std::vector<Case>{{Rule::netflix, 404, "受限"}, {Rule::netflix, 500, "失败"},
                                         {Rule::netflix, 200, "解锁"}, {Rule::openai, 401, "解锁"},
                                         {Rule::openai, 403, "受限"}, {Rule::openai, 0, "失败"},
                                         {Rule::lenient, 0, "受限"}, {Rule::simple, 403, "失败"},
                                         {Rule::standard, 399, "解锁"}, {Rule::standard, 403, "受限"}})
    EXPECT_STREQ(ud::judge_status(c.rule, c.status), c.want) << c.status;
  // Size and marker: 50 plain characters fail, 101 pass, and the marker restricts even a text of
  // 11 characters.
  EXPECT_STREQ(ud::judge_body(Rule::disney, std::string(50, 'a')), "失败");
  EXPECT_STREQ(ud::judge_body(Rule::disney, std::string(101, 'a')), "解锁");
  EXPECT_STREQ(ud::judge_body(Rule::disney, "unavailable"), "受限");
  // The body is matched as text: with one space after the colon the code 0 is no longer found,
  // though the JSON means the same.
  EXPECT_STREQ(ud::judge_body(Rule::bilibili, R"({"code": 0})"), "受限");
  EXPECT_STREQ(ud::judge_body(Rule::bilibili, ""), "受限");
}

}  // namespace
}  // namespace zephlin::test
