// The real kernel left running with N nodes in one url-test group, as a connected user leaves it:
// its resident memory and CPU sampled from /proc once a second over ZEPHLIN_SOAK_SECONDS (default
// 600, ten minutes). The nodes are SOCKS servers on loopback ports nothing serves, and the group tests
// them every minute, so the figures include the kernel's own url tests. Counters:
//   rss_start_mb   resident memory once the kernel's API answers
//   rss_peak_mb    the highest sample
//   rss_end_mb     the last sample
//   cpu_pct        the kernel's CPU time over the run, in % of one core
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "platform/paths.hpp"
#include "platform/process_runner.hpp"
#include "support/free_port.hpp"

namespace {
using namespace zephlin;
using Json = nlohmann::json;
namespace fs = std::filesystem;

fs::path kernel_binary() {
  if (const char* k = std::getenv("ZEPHLIN_KERNEL"); k && *k) return k;
  auto exe = platform::own_executable();
  return exe.ok() ? exe->parent_path().parent_path() / "vendor" / "sing-box" / "zephlin-core" : "zephlin-core";
}

Json soak_config(int n, int api) {
  Json outbounds = Json::array();
  Json members = Json::array();
  for (int i = 0; i < n; ++i) {
    const std::string tag = "node-" + std::to_string(i);
    outbounds.push_back({{"type", "socks"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", 1 + i % 1000},
                         {"version", "5"}});
    members.push_back(tag);
  }
  outbounds.push_back({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", members}, {"interval", "1m"},
                       {"tolerance", 50}});
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return Json{{"log", {{"level", "warn"}}},
              {"outbounds", outbounds},
              {"route", {{"final", "auto"}}},
              {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api)}, {"secret", "b"}}}}}};
}

// VmRSS in MB and utime + stime in clock ticks of a process.
struct Sample {
  double rss_mb = 0;
  long long ticks = 0;
};
Sample sample(int pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mb = std::stod(line.substr(6)) / 1024.0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) {
        stime = std::stoll(field);
        break;
      }
    }
    s.ticks = utime + stime;
  }
  return s;
}

void BM_KernelSoakUrlTest(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const char* env = std::getenv("ZEPHLIN_SOAK_SECONDS");
  const int seconds = env && *env ? std::atoi(env) : 600;
  const fs::path dir = fs::temp_directory_path() / ("zephlin-soak-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int api = test::free_port();
  {
    std::ofstream(dir / "config.json") << soak_config(n, api).dump();
  }
  auto http = platform::make_curl_http_client();
  platform::PosixProcessRunner runner;
  for (auto _ : state) {
    platform::SpawnOptions o;
    o.working_dir = dir;
    auto child = runner.spawn({kernel_binary().string(), "run", "-c", (dir / "config.json").string(), "-D", dir.string(),
                               "--disable-color"},
                              o);
    if (!child.ok()) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    auto& k = **child;
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
      platform::HttpRequest rq;
      rq.url = "http://127.0.0.1:" + std::to_string(api) + "/version";
      rq.headers.emplace_back("Authorization", "Bearer b");
      rq.policy = platform::HostPolicy::loopback_only();
      auto r = http->send(rq);
      up = r.ok() && r.response.status == 200;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) {
      (void)k.kill();
      state.SkipWithError("the kernel's API never answered");
      break;
    }
    const Sample start = sample(k.pid());
    double peak = start.rss_mb, last = start.rss_mb;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < seconds; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const Sample s = sample(k.pid());
      peak = std::max(peak, s.rss_mb);
      last = s.rss_mb;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Sample end = sample(k.pid());
    (void)k.kill();
    (void)k.wait(std::chrono::seconds(5));
    state.counters["rss_start_mb"] = start.rss_mb;
    state.counters["rss_peak_mb"] = peak;
    state.counters["rss_end_mb"] = last;
    state.counters["cpu_pct"] =
        100.0 * static_cast<double>(end.ticks - start.ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_KernelSoakUrlTest)->Arg(10000)->Arg(25000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
