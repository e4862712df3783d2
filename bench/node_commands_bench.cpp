// Node commands at scale: deduplication of 20,000 nodes of which 30 % are duplicates (the pass on
// its own, and the applied command with its snapshot and replace), and an import of 10,000 nodes
// into a store of 10,000 (the store step, and the command with its automatic snapshot); beside
// them the load of the same nodes from nodes.json.
#include <benchmark/benchmark.h>

#include "bench/bench_nodes.hpp"
#include "bench/bench_services.hpp"
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/nodes/node_tools/dedupe.hpp"
#include "support/fake_secret_backend.cpp"  // the fake without the test-support library
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/rec.hpp"

namespace zephlin {
namespace {

namespace fs = std::filesystem;

using bench::make_node;

// 30 % of the nodes repeat the server and credential of an earlier one (fingerprint duplicates).
std::vector<ProxyNode> with_duplicates(int count) {
  std::vector<ProxyNode> out;
  out.reserve(count);
  int distinct = 0;
  for (int i = 0; i < count; ++i) {
    if (i % 10 < 3 && distinct > 0) {
      ProxyNode d = make_node(distinct - 1, "");
      d.id = "00000000-0000-4000-9000-" + std::to_string(100000000000LL + i);
      d.name = "dup " + std::to_string(i);
      out.push_back(std::move(d));
    } else {
      out.push_back(make_node(distinct++, "00000000-0000-4000-8000-"));
    }
  }
  return out;
}

// A data folder whose nodes.json holds the nodes, their secrets in the fake credential store.
struct Folder {
  test::TempDir dir;
  std::shared_ptr<test::FakeSecretBackend> secrets = std::make_shared<test::FakeSecretBackend>();
  std::string nodes_json;
  std::map<std::string, std::string> entries;
  explicit Folder(const std::vector<ProxyNode>& nodes) {
    auto store = node_store::load(dir.path(), secrets, util::null_logger());
    store->append_nodes(nodes).value();
    nodes_json = test::read_file(dir / "nodes.json");
    entries = secrets->entries;
  }
  // Puts the folder back as it was made: nodes.json, the entries, no snapshots or settings.
  void reset() {
    for (const char* name : {"snapshots.json", "settings.json", "snapshots"}) fs::remove_all(dir / name);
    test::write_file(dir / "nodes.json", nodes_json);
    secrets->entries = entries;
  }
  std::unique_ptr<app::Headless> program() {
    AppServices s = bench::bench_services(dir.path());
    s.secrets = secrets;
    return std::make_unique<app::Headless>(std::move(s));
  }
};

Folder& dedupe_folder() {
  static Folder f(with_duplicates(20000));
  return f;
}

Folder& import_folder() {
  static Folder f([] {
    std::vector<ProxyNode> v;
    for (int i = 0; i < 10000; ++i) v.push_back(make_node(i, "00000000-0000-4000-8000-"));
    return v;
  }());
  return f;
}

std::vector<ProxyNode> incoming() {
  std::vector<ProxyNode> v;
  for (int i = 10000; i < 20000; ++i) v.push_back(make_node(i, "00000000-0000-4000-a000-"));
  return v;
}

void BM_DedupePass20k(benchmark::State& state) {
  const auto nodes = with_duplicates(20000);
  std::size_t removed = 0;
  for (auto _ : state) {
    auto out = node_tools::dedupe(nodes, "auto", "", "t");
    removed = out.report.duplicated;
    benchmark::DoNotOptimize(out);
  }
  state.counters["removed"] = static_cast<double>(removed);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(nodes.size()));
}
BENCHMARK(BM_DedupePass20k)->Unit(benchmark::kMillisecond);

// The applied command: snapshot of 20,000 nodes with body, the pass, one replace and save.
void BM_DedupeApplyCommand20k(benchmark::State& state) {
  Folder& f = dedupe_folder();
  const util::Json args = {{"input", {{"method", "auto"}, {"apply", true}}}};
  for (auto _ : state) {
    state.PauseTiming();
    f.reset();
    auto h = f.program();
    state.ResumeTiming();
    auto out = h->call("dedupe_nodes", args);
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    if (!out.contains("ok")) state.SkipWithError("dedupe_nodes failed");
    h.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DedupeApplyCommand20k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadNodesJson20k(benchmark::State& state) {
  Folder& f = dedupe_folder();
  f.reset();
  for (auto _ : state) benchmark::DoNotOptimize(node_store::load(f.dir.path(), f.secrets, util::null_logger()));
}
BENCHMARK(BM_LoadNodesJson20k)->Unit(benchmark::kMillisecond);

// The store step of an import: ids checked against the list, regions, one save with 20,000 secrets.
void BM_ImportStoreStep10kInto10k(benchmark::State& state) {
  Folder& f = import_folder();
  const auto nodes = incoming();
  for (auto _ : state) {
    state.PauseTiming();
    f.reset();
    auto store = node_store::load(f.dir.path(), f.secrets, util::null_logger());
    state.ResumeTiming();
    benchmark::DoNotOptimize(store->append_nodes_with_own_ids(nodes, [] { return util::new_uuid_v4(); }));
  }
}
BENCHMARK(BM_ImportStoreStep10kInto10k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole command: argument reading, the automatic snapshot of the 10,000 stored nodes with body,
// the store step.
void BM_ImportCommand10kInto10k(benchmark::State& state) {
  Folder& f = import_folder();
  const util::Json args = {{"nodes", util::Json::parse(util::dump_compact(util::rec::write(incoming())))}};
  for (auto _ : state) {
    state.PauseTiming();
    f.reset();
    auto h = f.program();
    state.ResumeTiming();
    auto out = h->call("import_nodes", args);
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    if (!out.contains("ok")) state.SkipWithError("import_nodes failed");
    h.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportCommand10kInto10k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadNodesJson10k(benchmark::State& state) {
  Folder& f = import_folder();
  f.reset();
  for (auto _ : state) benchmark::DoNotOptimize(node_store::load(f.dir.path(), f.secrets, util::null_logger()));
}
BENCHMARK(BM_LoadNodesJson10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();
