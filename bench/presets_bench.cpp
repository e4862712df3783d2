// The two steps around a subscription's merge at full size, each on its own: the region presets of
// the 35,000 nodes after it (detection, pools, rulesets.json written), and the snapshot taken before
// it of the 10,000 stored nodes with its body, the body's secrets going to the owner-only
// secrets.json that already holds the nodes' own 20,000.
#include <benchmark/benchmark.h>

#include "bench/bench_nodes.hpp"
#include "bench/saved_folder.hpp"
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/nodes/node_store/node_store.hpp"
#include "core/nodes/region/region.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "platform/linux/secret_backends.hpp"
#include "support/temp_dir.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/time_util.hpp"

namespace zephlin {
namespace {

namespace fs = std::filesystem;

constexpr int kStored = 10000;
constexpr int kImported = 25000;

std::vector<ProxyNode> stored_nodes() {
  std::vector<ProxyNode> nodes;
  nodes.reserve(kStored);
  for (int i = 0; i < kStored; ++i) nodes.push_back(bench::make_node(i, "00000000-0000-4000-8000-"));
  return nodes;
}

// The list after the merge: the stored nodes, then the imported ones named as a provider names them.
std::vector<ProxyNode> merged_nodes() {
  std::vector<ProxyNode> nodes = stored_nodes();
  static const char* kinds[] = {"HK %s | 香港 IPLC", "JP %s | 日本 东京", "US %s | 美国", "SG %s | 新加坡"};
  for (int i = 0; i < kImported; ++i) {
    std::string n = std::to_string(i);
    n.insert(0, n.size() < 5 ? 5 - n.size() : 0, '0');
    std::string name = kinds[i % 4];
    name.replace(name.find("%s"), 2, n);
    ProxyNode p = bench::make_node(i, "00000000-0000-4001-8000-");
    p.name = std::move(name);
    p.server = "sub" + n + ".example.net";
    nodes.push_back(std::move(p));
  }
  return nodes;
}

void BM_RegionPresets(benchmark::State& state) {
  test::TempDir dir;
  const std::vector<ProxyNode> nodes = merged_nodes();
  RuleSetStore store(dir.path(), util::system_clock(), util::null_logger());
  std::vector<std::string> gone;
  for (auto _ : state) {
    gone.clear();
    benchmark::DoNotOptimize(store.generate_region_presets(nodes, util::random_ids(), &gone));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(nodes.size()));
}
BENCHMARK(BM_RegionPresets)->Unit(benchmark::kMillisecond);

void BM_DetectRegionMerged(benchmark::State& state) {
  const std::vector<ProxyNode> nodes = merged_nodes();
  for (auto _ : state)
    for (const auto& n : nodes) benchmark::DoNotOptimize(region::detect_region(n));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(nodes.size()));
}
BENCHMARK(BM_DetectRegionMerged)->Unit(benchmark::kMillisecond);

void BM_SnapshotWithBody(benchmark::State& state) {
  bench::SavedFolder folder(stored_nodes());
  const std::vector<ProxyNode> nodes = stored_nodes();
  const util::Json settings = {{"mixedPort", 7890}, {"coreSnapshot", true}};
  for (auto _ : state) {
    state.PauseTiming();
    folder.reset();
    auto secrets = std::make_shared<platform::FileSecretBackend>(folder.dir.path());
    (void)secrets->get("node:warm");  // the node store has read the file when the program started
    SnapshotStore store(folder.dir.path(), secrets, util::null_logger(), util::system_clock(), util::random_ids());
    state.ResumeTiming();
    Snapshot s = store.write_ahead(store.new_id(), nodes, util::JsonValue(settings),
                                   util::JsonValue(util::Json::array()), 0)
                     .list("导入订阅");
    state.PauseTiming();
    if (!fs::exists(folder.dir / snapshot_store::kBodyFolder / (s.id + ".json")))
      state.SkipWithError("the body was not written");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kStored);
}
BENCHMARK(BM_SnapshotWithBody)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();
