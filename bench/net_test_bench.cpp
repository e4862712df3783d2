// The net-test store's put into a full store on a real data folder (every put rewrites
// net_tests.json), and the cost of the rows a quality pass over 10,000 nodes puts there.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "control/background/quality_loops.hpp"
#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/time_util.hpp"

namespace {

using namespace zephlin;

ProxyNode node(std::size_t i) {
  ProxyNode n;
  n.id = "0b8f6c1e-7a52-4c1e-9d3b-" + std::to_string(100000000000 + i);
  n.name = "香港 " + std::to_string(i) + " | IPLC";
  n.type = "vless";
  n.server = "hk" + std::to_string(i) + ".example.com";
  n.port = 443;
  return n;
}

clash_api::QualityProbe probe() {
  return clash_api::quality_of(3, {120, 150, 90});
}

// One put of a new key into a store already holding 500 entries: stamp, prune, rewrite.
void BM_PutIntoFullStore(benchmark::State& state) {
  test::TempDir dir;
  net_test_store::NetTestStore store(dir.path(), util::system_clock(), util::null_logger());
  for (std::size_t i = 0; i < net_test_store::kLimit; ++i) {
    const auto n = node(i);
    store.put(net_test_store::net_test_key(n.type, n.server, n.port), background::quality_row(n, probe()));
  }
  std::size_t i = net_test_store::kLimit;
  for (auto _ : state) {
    const auto n = node(i++);
    store.put(net_test_store::net_test_key(n.type, n.server, n.port), background::quality_row(n, probe()));
  }
  state.counters["file_kb"] =
      static_cast<double>(std::filesystem::file_size(dir.path() / net_test_store::kFileName)) / 1024.0;
}
BENCHMARK(BM_PutIntoFullStore)->Unit(benchmark::kMillisecond);

// The rows of a quality pass over 10,000 nodes put in one go: one prune to 500, one save.
void BM_PutManyTenThousand(benchmark::State& state) {
  test::TempDir dir;
  net_test_store::NetTestStore store(dir.path(), util::system_clock(), util::null_logger());
  std::size_t base = 0;
  for (auto _ : state) {
    std::vector<std::pair<std::string, util::Json>> rows;
    rows.reserve(10000);
    for (std::size_t i = 0; i < 10000; ++i) {
      const auto n = node(base + i);
      rows.emplace_back(net_test_store::net_test_key(n.type, n.server, n.port), background::quality_row(n, probe()));
    }
    base += 10000;
    store.put_many(std::move(rows));
  }
}
BENCHMARK(BM_PutManyTenThousand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
