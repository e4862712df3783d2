// A cloud backup of 10,000 nodes (20,000 secrets, in the real file credential backend): sealing the
// document (build, compact JSON, AES-256-GCM) and opening one (decrypt, parse, restore over the
// stores with the snapshot before it), on a real data folder.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "app/headless.hpp"
#include "bench/bench_nodes.hpp"
#include "bench/bench_services.hpp"
#include "control/cloud_backup/cloud_backup.hpp"
#include "control/backup_bundle/backup_bundle.hpp"
#include "core/cloud/backup/backup_crypto.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace zephlin {
namespace {

constexpr int kNodes = 10000;
constexpr const char* kPassphrase = "a bench passphrase";

struct Folder {
  test::TempDir dir;
  std::unique_ptr<app::Headless> h;
  Folder() {
    h = std::make_unique<app::Headless>(bench::bench_services(dir.path()));
    std::vector<ProxyNode> nodes;
    for (int i = 0; i < kNodes; ++i) nodes.push_back(bench::make_node(i, "n"));
    h->state().node_store->append_nodes(std::move(nodes)).value();
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

void BM_SealBackup(benchmark::State& state) {
  AppState& st = folder().h->state();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = util::dump_compact(backup_bundle::build_bundle(st));
    // The passphrase's scrypt stretch is part of every backup made.
    auto blob = backup::encrypt_with_passphrase(kPassphrase, text);
    bytes = blob.value().size();
    benchmark::DoNotOptimize(blob);
  }
  state.counters["blob_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SealBackup)->Unit(benchmark::kMillisecond);

void BM_OpenAndRestoreBackup(benchmark::State& state) {
  AppState& st = folder().h->state();
  const std::string blob = backup::encrypt_with_passphrase(kPassphrase, util::dump_compact(backup_bundle::build_bundle(st))).value();
  for (auto _ : state) {
    auto plain = backup::decrypt_with_passphrase(kPassphrase, blob);
    auto bundle = util::parse_json(plain.value());
    auto summary = cloud_backup::parse_bundle(nullptr, st, bundle.value());
    if (!summary.ok()) state.SkipWithError(summary.error().c_str());
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_OpenAndRestoreBackup)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();
