// Connect and disconnect against the kernel with N nodes in the configuration: the real
// kernel process (started once, no check before it), real files in a temporary data folder, the GNOME
// proxy settings in a keyfile of that folder. Counters, per connect:
//   connect_beyond_waits_ms  wall time of connect less what it slept (only the backoff between probes
//                            of the mixed port while the kernel starts; there are no fixed waits)
//   connect_cpu_ms           CPU time of this process during connect (all its threads)
//   check_cpu_ms             CPU time of the kernel's check process
//   disconnect_ms            wall time of disconnect
// The benchmark's own CPU column counts only the calling thread, which mostly waits.
// BM_ConnectDisconnect hands connect a complete configuration; BM_ConnectStoredNodes is the everyday
// connect, which generates the configuration from the stores.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <thread>

#include "app/headless.hpp"
#include "control/connection_control/connection_control.hpp"
#include "bench/bench_nodes.hpp"
#include "bench/bench_services.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "util/log.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "control/connection_control/connection_control.hpp"
#include "platform/linux/gsettings_proxy.hpp"
#include "platform/linux/proc_table.hpp"
#include "platform/paths.hpp"
#include "platform/process_runner.hpp"
#include "platform/secret_backend.hpp"
#include "util/sleeper.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "platform/linux/secret_backends.hpp"

namespace {
using namespace zephlin;
using Json = nlohmann::json;

double cpu_ms(int who) {
  rusage u{};
  getrusage(who, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The benchmark's folder, removed at exit.
struct BenchRoot {
  std::filesystem::path path;
  BenchRoot() : path(std::filesystem::temp_directory_path() / ("zephlin-connect-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path / "config");
    // GIO reads these once: set them before anything touches GSettings.
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", (path / "config").c_str(), 1);
  }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Really waits, and counts how long.
class CountingSleeper final : public util::Sleeper {
 public:
  void sleep(std::chrono::milliseconds d) override {
    slept += d.count();
    std::this_thread::sleep_for(d);
  }
  std::atomic<long long> slept{0};
};

std::filesystem::path kernel_binary() {
  if (const char* k = std::getenv("ZEPHLIN_KERNEL"); k && *k) return k;
  auto exe = platform::own_executable();
  return exe.ok() ? exe->parent_path().parent_path() / "vendor" / "sing-box" / "zephlin-core" : "zephlin-core";
}

Json config_with_nodes(int n, int mixed, int api) {
  Json outbounds = Json::array();
  Json members = Json::array();
  for (int i = 0; i < n; ++i) {
    std::string tag = "node-" + std::to_string(i);
    outbounds.push_back({{"type", "socks"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", 10000 + i % 50000},
                         {"version", "5"}});
    members.push_back(tag);
  }
  outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members}});
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return Json{{"log", {{"level", "warn"}}},
              {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}})},
              {"outbounds", outbounds},
              {"route", {{"final", "proxy"}}},
              {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api)}, {"secret", "b"}}}}}};
}

struct Bench {
  CountingSleeper sleeper;
  std::unique_ptr<app::Headless> h;

  explicit Bench(const std::filesystem::path& data) {
    AppServices s = bench::bench_services(data);
    s.proxy = std::make_shared<platform::GSettingsProxy>();
    s.sleeper = std::shared_ptr<util::Sleeper>(std::shared_ptr<util::Sleeper>(), &sleeper);
    s.kernel_path = kernel_binary();
    s.log = &util::stderr_logger();
    h = std::make_unique<app::Headless>(std::move(s), [](std::string_view, const util::OJson&) {});
  }

  // Connects and disconnects once per iteration; `after_connect` runs outside the timing.
  void run(benchmark::State& state, const Json& input, const std::function<void()>& after_connect = {}) {
    long long total_ms = 0, whole_ms = 0, disconnect_ms = 0, iterations = 0;
    double connect_cpu = 0, check_cpu = 0;
    for (auto _ : state) {
      sleeper.slept = 0;
      const double self0 = cpu_ms(RUSAGE_SELF), children0 = cpu_ms(RUSAGE_CHILDREN);
      auto t0 = std::chrono::steady_clock::now();
      auto r = h->call("connect", input);
      if (!r.contains("ok")) {
        state.SkipWithError(util::dump_compact(r).c_str());
        break;
      }
      auto t1 = std::chrono::steady_clock::now();
      // No child has ended by now (connect runs no check): the running kernel is counted at its end.
      connect_cpu += cpu_ms(RUSAGE_SELF) - self0;
      check_cpu += cpu_ms(RUSAGE_CHILDREN) - children0;
      whole_ms += std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
      total_ms += std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count() - sleeper.slept;
      if (after_connect) after_connect();
      auto t2 = std::chrono::steady_clock::now();
      (void)h->call("disconnect", Json::object());
      disconnect_ms += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t2).count();
      ++iterations;
    }
    if (iterations) {
      auto per = [&](double v) { return v / static_cast<double>(iterations); };
      state.counters["connect_beyond_waits_ms"] = per(static_cast<double>(total_ms));
      state.counters["connect_ms"] = per(static_cast<double>(whole_ms));
      state.counters["connect_cpu_ms"] = per(connect_cpu);
      state.counters["check_cpu_ms"] = per(check_cpu);  // zero: no check on connect
      state.counters["disconnect_ms"] = per(static_cast<double>(disconnect_ms));
    }
  }
};

BenchRoot& bench_root() {
  static BenchRoot r;
  return r;
}

// The front end hands connect a complete configuration of N socks nodes in one selector.
void BM_ConnectDisconnect(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Bench b(bench_root().path / ("given-" + std::to_string(n)));
  int mixed = 27000 + n % 1000, api = 28000 + n % 1000;
  b.run(state, Json{{"input", {{"config", config_with_nodes(n, mixed, api)}}}});
}
BENCHMARK(BM_ConnectDisconnect)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The everyday connect: N nodes in the node store, every one a member of one url-test strategy (as
// a user's subscription strategy holds them), the configuration generated from the stores.
// "generation_ms" is one more generation of the same configuration, timed on its own after each
// connect: the share of connect_beyond_waits_ms that configuration generation takes; "outbounds"
// shows the configuration holds the nodes. "connect_ms" is the whole connect, waits included.
void BM_ConnectStoredNodes(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto data = bench_root().path / ("stored-" + std::to_string(n));
  if (!std::filesystem::exists(data)) {
    std::vector<ProxyNode> nodes;
    Strategy all;
    all.id = "bench-all";
    all.name = "全部节点";
    all.kind = "urltest";
    all.enabled = true;
    for (int i = 0; i < n; ++i) {
      nodes.push_back(bench::make_node(i, "00000000-0000-4000-8000-"));
      all.members.push_back({"exit", nodes.back().id});
    }
    node_store::load(data, std::make_shared<platform::FileSecretBackend>(data), util::null_logger())
        ->append_nodes(std::move(nodes)).value();
    (void)strategy_store::load(data, util::null_logger())->replace_all({std::move(all)});
  }
  Bench b(data);
  auto set = b.h->call("update_settings", Json{{"patch", {{"mixedPort", 27500 + n % 400}, {"clashPort", 28500 + n % 400},
                                                          {"strategyGroup", Json::array({"bench-all"})},
                                                          {"strategyMode", "urltest"},
                                                          {"currentStrategyId", "bench-all"}}}});
  if (!set.contains("ok")) {
    state.SkipWithError(util::dump_compact(set).c_str());
    return;
  }
  double generation_ms = 0, outbounds = 0;
  int generations = 0;
  b.run(state, Json{{"input", Json::object()}}, [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto g = connection_control::build_effective_config(b.h->state());
    generation_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!g.ok()) return;
    ++generations;
    if (auto it = g->find("outbounds"); it != g->end() && it->is_array()) outbounds = static_cast<double>(it->size());
  });
  if (generations) state.counters["generation_ms"] = generation_ms / generations;
  state.counters["outbounds"] = outbounds;
}
// get_config_raw while disconnected, as the invoker prints it: the configuration generated from the
// stores of the case above and the answer line written, beside the floor, one compact dump of the
// same document ("dump_ms").
void BM_GetConfigRawStoredNodes(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto data = bench_root().path / ("stored-" + std::to_string(n));
  if (!std::filesystem::exists(data)) {
    state.SkipWithError("run BM_ConnectStoredNodes of the same size first");
    return;
  }
  Bench b(data);
  const Json call = {{"cmd", "get_config_raw"}, {"args", Json::object()}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string line = b.h->call_line(call);
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  auto doc = connection_control::build_effective_config(b.h->state());
  if (!doc.ok()) {
    state.SkipWithError(doc.error().c_str());
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::string text = util::dump_compact(*doc);
  state.counters["dump_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}

// The first byte of an answer through the mixed port, counted from the moment connect returns: the
// kernel's relay to a loopback HTTP server through a direct outbound, retried while nothing listens.
// "first_byte_ms" per connect; the connect itself is as in BM_ConnectDisconnect with one node.
double first_byte_ms(int mixed, int target) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string request = "GET http://127.0.0.1:" + std::to_string(target) + "/ HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(target) + "\r\nConnection: close\r\n\r\n";
  for (int attempt = 0; attempt < 5000; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(mixed));
    char byte = 0;
    const bool got = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
                     ::recv(fd, &byte, 1, 0) == 1;
    ::close(fd);
    if (got) return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

void BM_FirstByteAfterConnect(benchmark::State& state) {
  httplib::Server page;
  page.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("first byte", "text/plain"); });
  const int target = page.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { page.listen_after_bind(); });
  Bench b(bench_root().path / "first-byte");
  const int mixed = 27990, api = 28990;
  Json config = config_with_nodes(1, mixed, api);
  config["route"]["final"] = "direct";
  double total = 0;
  int samples = 0;
  b.run(state, Json{{"input", {{"config", config}}}}, [&] {
    const double ms = first_byte_ms(mixed, target);
    if (ms >= 0) {
      total += ms;
      ++samples;
    }
  });
  page.stop();
  serving.join();
  if (samples) state.counters["first_byte_ms"] = total / samples;
  state.counters["answered"] = samples;
}
BENCHMARK(BM_FirstByteAfterConnect)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK(BM_ConnectStoredNodes)->Arg(500)->Arg(5000)->Arg(25000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GetConfigRawStoredNodes)->Arg(25000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
