// Generation with a current strategy over every node, from 1,000 to 50,000 nodes, beside a compact
// dump of the document it makes (the floor) and the kernel's file written from that document. The
// growth of generation across the sizes is the figure to read: it should stay linear.
//   generate/<n>   dump_ms one compact dump of its document, x_dump the ratio (target 3x); at 50,000
//                  exponent is the growth from 1,000 (log of the times' ratio over log 50, target 1.05).
//                  Both count generation until the document is in hand; the Time column adds the
//                  document's release at the end of each run
// Run on 2 cores:  taskset -c 0,1 current_strategy_bench --benchmark_filter=generate
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_nodes.hpp"
#include "config/config.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "util/json.hpp"

namespace zephlin {
namespace {

config::ConfigInputs inputs(int nodes) {
  config::ConfigInputs in;
  Strategy s;
  s.id = "all";
  s.name = "全部节点";
  s.kind = "url-test";
  for (int i = 0; i < nodes; ++i) {
    in.nodes.push_back(bench::make_node(i, "n"));
    s.members.push_back({"exit", in.nodes.back().id});
  }
  in.strategies.push_back(std::move(s));
  in.settings = settings_store::typed(util::Json{{"currentStrategyId", "all"}});
  in.data_dir = "/nonexistent-zephlin-bench";
  in.clash_api_secret = "0123456789abcdef";
  return in;
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void generate(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const config::ConfigInputs in = inputs(nodes);
  std::size_t groups = 0;
  double spent = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    auto out = config::generate(in);
    benchmark::DoNotOptimize(out);
    spent += ms_since(t);
    state.PauseTiming();
    groups = 0;
    for (const auto& o : (*out.config)["outbounds"]) groups += o.contains("outbounds") ? 1 : 0;
    state.ResumeTiming();
  }
  const double per = spent / static_cast<double>(state.iterations());
  const util::Json doc = *config::generate(in).config;
  double floor = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    std::string text = util::dump_compact(doc);
    benchmark::DoNotOptimize(text.data());
    floor += ms_since(t) / 3;
  }
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["dump_ms"] = floor;
  state.counters["x_dump"] = floor > 0 ? per / floor : 0;
  // The sizes run in order: the smallest one's time is known when the largest runs.
  static std::map<int, double> by_size;
  by_size[nodes] = per;
  if (nodes == 50000 && by_size.count(1000) && by_size[1000] > 0)
    state.counters["exponent"] = std::log(per / by_size[1000]) / std::log(50.0);
}

void dump(benchmark::State& state) {
  const util::Json doc = *config::generate(inputs(static_cast<int>(state.range(0)))).config;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = util::dump_compact(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void kernel_file(benchmark::State& state) {
  const util::Json doc = *config::generate(inputs(static_cast<int>(state.range(0)))).config;
  for (auto _ : state) {
    std::string text = kernel_manager::kernel_file_text(doc);
    benchmark::DoNotOptimize(text);
  }
}

// The file as it was written before: the whole document copied to drop the rules' labels, then dumped.
void kernel_file_by_copy(benchmark::State& state) {
  const util::Json doc = *config::generate(inputs(static_cast<int>(state.range(0)))).config;
  for (auto _ : state) {
    std::string text = util::dump_pretty(kernel_manager::sanitize_config(doc));
    benchmark::DoNotOptimize(text);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 5000, 10000, 25000, 50000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(generate)->Apply(sizes);
BENCHMARK(dump)->Apply(sizes);
BENCHMARK(kernel_file)->Apply(sizes);
BENCHMARK(kernel_file_by_copy)->Apply(sizes);

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();
