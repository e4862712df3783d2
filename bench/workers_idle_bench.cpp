// The whole worker set idle and disconnected, as the desktop holds it in the tray: the process's CPU
// time over 20 s of wall time with the ten loops at their real periods, on a folder of 10,000 nodes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <thread>

#include "app/headless.hpp"
#include "bench/bench_nodes.hpp"
#include "bench/bench_services.hpp"
#include "control/background/workers.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zephlin;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_WorkersIdleDisconnected(benchmark::State& state) {
  test::TempDir dir;
  app::Headless h(bench::bench_services(dir.path()));
  std::vector<ProxyNode> nodes;
  for (int i = 0; i < 10000; ++i) nodes.push_back(bench::make_node(i, "00000000-0000-4000-8000-"));
  h.state().node_store->append_nodes(std::move(nodes)).value();
  for (auto _ : state) {
    auto workers = background::spawn_workers(h.state(), nullptr);
    const double before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = cpu_seconds() - before;
    workers->stop();
    state.SetIterationTime(wall);
    state.counters["cpu_pct_of_one_core"] = 100.0 * used / wall;
  }
}
BENCHMARK(BM_WorkersIdleDisconnected)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
