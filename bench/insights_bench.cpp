// The insights fold over one connection list of 10,000 entries (the sampler and the rule-hit counter
// each fold one a second) and the insights result over 100,000 hosts.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/traffic/insights/insights.hpp"

namespace {

using namespace zephlin;

// Times two steps of the insights code on made-up data. One benchmark folds two prepared
// connection lists in turn into a state that lives through the whole run; the other fills a
// state's maps by hand and times building the result along with its JSON form. The lists and maps
// are made before the loops and stay out of the figures.
std::vector<clash_api::ClashConnection> connections(std::size_t n, std::uint64_t bump) {
  std::vector<clash_api::ClashConnection> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    clash_api::ClashConnection c;
    c.id = "0b8f6c1e-7a52-4c1e-9d3b-" + std::to_string(100000000000 + i);
    c.upload = 1000 * i + bump;
    c.download = 5000 * i + bump;
    // The remainders set how much repeats: 10,000 connections share 40 nodes, 3,000 hosts and 250
    // addresses, so hosts 0 to 999 appear four times and the rest three.
    c.chains = std::vector<std::string>{"node-" + std::to_string(i % 40), "strategy"};
    c.rule = i % 5 == 0 ? "rule_set=geosite-cn => route(direct)" : "final";
    c.metadata = clash_api::ClashConnectionMetadata{};
    c.metadata->host = "host" + std::to_string(i % 3000) + ".example.com:443";
    c.metadata->destinationIP = "203.0.113." + std::to_string(i % 250);
    out.push_back(std::move(c));
  }
  return out;
}

void BM_AggregateTraffic(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto a = connections(n, 0), b = connections(n, 1);
  insights::InsightsState s;
  // An untimed first fold, so that no timed pass starts from an empty state.
  insights::aggregate_traffic(s, a, {});
  bool flip = false;
  for (auto _ : state) {
    // Every connection grew by a byte since the last pass, as on a busy machine.
    insights::aggregate_traffic(s, flip ? a : b, {});
    flip = !flip;
    benchmark::DoNotOptimize(s.total_bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_AggregateTraffic)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_BuildResult(benchmark::State& state) {
  insights::InsightsState s;
  const auto hosts = static_cast<std::size_t>(state.range(0));
  s.host_traffic.reserve(hosts);
  // Host 20,000 gets 140,000 % 100,003 = 39,997 and 260,000 % 99,991 = 60,018: the remainders keep
  // the figures from simply rising with the index.
  for (std::size_t i = 0; i < hosts; ++i)
    s.host_traffic["h" + std::to_string(i) + ".example.com"] = {i * 7 % 100003, i * 13 % 99991};
  for (std::size_t i = 0; i < 1000; ++i) s.exit_traffic["exit-" + std::to_string(i)] = {i, i};
  s.total_bytes = 1 << 30;
  s.today_by_action.proxy = 1 << 29;
  for (auto _ : state) {
    auto r = insights::build_result(s, true, false, {}, {}, {});
    auto j = insights::to_json(r);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_BuildResult)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
