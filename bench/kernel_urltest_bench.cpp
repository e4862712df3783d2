// One url-test round of the stand-in kernel over a large group, each member probing a loopback
// HTTP server: the round's CPU time (the whole process) and its peak resident memory, beside the
// floor of the same probes made one after another on one thread.
// ZEPHLIN_BENCH_URLTEST_MEMBERS sets the group's size (default 10,000).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kernel/kernel.hpp"

namespace zk = zephlin::kernel;

namespace {

size_t member_count() {
  const char* v = std::getenv("ZEPHLIN_BENCH_URLTEST_MEMBERS");
  if (v && *v) return std::strtoull(v, nullptr, 10);
  return 10000;
}

// Answers every request with 204 and closes, on a few threads.
class Responder {
 public:
  Responder() {
    auto fd = zk::listen_tcp("127.0.0.1", 0, &port_);
    fd_ = fd->release();
    for (int i = 0; i < 4; ++i)
      threads_.emplace_back([this] {
        while (true) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) break;
          std::string head;
          char buf[1024];
          ssize_t n;
          while (head.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0) head.append(buf, n);
          zk::write_all(c, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
          ::close(c);
        }
      });
  }
  ~Responder() {
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// The kernel with one urltest group of `n` direct members; nothing listens and no round runs by itself.
std::unique_ptr<zk::Kernel> make_kernel(size_t n, uint16_t port) {
  nlohmann::ordered_json outbounds = nlohmann::ordered_json::array();
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  for (size_t i = 0; i < n; ++i) {
    std::string tag = "m" + std::to_string(i);
    outbounds.push_back({{"type", "direct"}, {"tag", tag}});
    members.push_back(tag);
  }
  outbounds.push_back({{"type", "urltest"},
                       {"tag", "auto"},
                       {"outbounds", members},
                       {"url", "http://127.0.0.1:" + std::to_string(port) + "/generate_204"}});
  nlohmann::ordered_json cfg = {{"log", {{"level", "warn"}}}, {"outbounds", outbounds}, {"route", {{"final", "auto"}}}};
  auto c = zk::decode_config(cfg, "bench.json");
  zk::Kernel::Options o;
  o.color = false;
  o.line_sink = [](const std::string&) {};
  auto k = zk::Kernel::create(std::get<zk::Config>(std::move(c)), std::move(o));
  return std::move(std::get<std::unique_ptr<zk::Kernel>>(k));
}

zk::GroupOutbound& group_of(zk::Kernel& k) { return *static_cast<zk::GroupOutbound*>(k.find_outbound("auto")); }

// kB from a line of /proc/self/status.
double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  return 0;
}

// Lets the next reading of the peak start from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_UrlTestRound(benchmark::State& state) {
  Responder web;
  auto k = make_kernel(member_count(), web.port());
  auto& g = group_of(*k);
  double floor = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    floor = status_mb("VmRSS");
    reset_peak();
    state.ResumeTiming();
    k->run_urltest_round(g);
    state.PauseTiming();
    peak = std::max(peak, status_mb("VmHWM"));
    state.ResumeTiming();
  }
  state.counters["rss_before_MB"] = floor;
  state.counters["peak_rss_MB"] = peak;
  state.counters["chosen"] = g.now().empty() ? 0 : 1;
}

// The floor: every member's probe in turn on this thread, no helpers.
void BM_UrlTestProbesOneByOne(benchmark::State& state) {
  Responder web;
  auto k = make_kernel(member_count(), web.port());
  auto& g = group_of(*k);
  std::string url = g.options().url;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    state.ResumeTiming();
    for (auto* m : g.members()) benchmark::DoNotOptimize(k->test_delay(*m, url, 5000));
    state.PauseTiming();
    peak = std::max(peak, status_mb("VmHWM"));
    state.ResumeTiming();
  }
  state.counters["peak_rss_MB"] = peak;
}

}  // namespace

BENCHMARK(BM_UrlTestRound)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_UrlTestProbesOneByOne)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
