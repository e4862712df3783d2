// Node store costs at 10,000 nodes with secrets: load (parse, resolve references, regions), save with
// unchanged secrets and with every secret changed, merge of a list already stored, region detection;
// beside them the plain JSON parse of the same nodes.json.
#include <benchmark/benchmark.h>

#include "bench/bench_nodes.hpp"
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/node_store/node_store.hpp"
#include "core/region/region.hpp"
#include "support/fake_secret_backend.cpp"  // the fake without the test-support library
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace zephlin {
namespace {

constexpr int kNodes = 10000;

std::vector<ProxyNode> make_nodes() {
  std::vector<ProxyNode> out;
  out.reserve(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    ProxyNode n = bench::make_node(i, "00000000-0000-4000-8000-");
    n.raw = util::JsonValue(util::Json{{"name", n.name}, {"password", *n.password}, {"server", n.server}});
    out.push_back(std::move(n));
  }
  return out;
}

struct Fixture {
  test::TempDir dir;
  std::shared_ptr<test::FakeSecretBackend> secrets = std::make_shared<test::FakeSecretBackend>();
  std::string text;
  Fixture() {
    auto store = node_store::load(dir.path(), secrets, util::null_logger());
    store->append_nodes(make_nodes());
    text = test::read_file(dir / "nodes.json");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PlainJsonParse(benchmark::State& state) {
  const std::string& text = fixture().text;
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainJsonParse)->Unit(benchmark::kMillisecond);

void BM_ReadNodeListText(benchmark::State& state) {
  const std::string& text = fixture().text;
  for (auto _ : state) benchmark::DoNotOptimize(node_store::read_node_list_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadNodeListText)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  Fixture& f = fixture();
  const int gets_before = f.secrets->get_calls;
  for (auto _ : state) benchmark::DoNotOptimize(node_store::load(f.dir.path(), f.secrets, util::null_logger()));
  state.counters["secret_gets"] =
      benchmark::Counter(f.secrets->get_calls - gets_before, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_SaveUnchangedSecrets(benchmark::State& state) {
  Fixture& f = fixture();
  auto store = node_store::load(f.dir.path(), f.secrets, util::null_logger());
  const int sets_before = f.secrets->set_calls;
  for (auto _ : state) benchmark::DoNotOptimize(store->save());
  state.counters["secret_sets"] =
      benchmark::Counter(f.secrets->set_calls - sets_before, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SaveUnchangedSecrets)->Unit(benchmark::kMillisecond);

void BM_SaveEverySecretWritten(benchmark::State& state) {
  Fixture& f = fixture();
  auto store = node_store::load(f.dir.path(), f.secrets, util::null_logger());
  const auto nodes = store->list_nodes();
  const int sets_before = f.secrets->set_calls;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& n : nodes) {
      store->forget_secret(node_store::password_account(n.id));
      store->forget_secret(node_store::uuid_account(n.id));
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(store->save());
  }
  state.counters["secret_sets"] =
      benchmark::Counter(f.secrets->set_calls - sets_before, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SaveEverySecretWritten)->Unit(benchmark::kMillisecond);

void BM_MergeAlreadyStored(benchmark::State& state) {
  Fixture& f = fixture();
  auto store = node_store::load(f.dir.path(), f.secrets, util::null_logger());
  const auto nodes = store->list_nodes();
  for (auto _ : state) benchmark::DoNotOptimize(store->merge_nodes(nodes));
}
BENCHMARK(BM_MergeAlreadyStored)->Unit(benchmark::kMillisecond);

void BM_DetectRegion(benchmark::State& state) {
  const auto nodes = make_nodes();
  for (auto _ : state)
    for (const auto& n : nodes) benchmark::DoNotOptimize(template_import::detect_region(n));
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_DetectRegion)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();
