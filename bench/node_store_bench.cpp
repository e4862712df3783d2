// Node store costs at 10,000 nodes with 20,000 secrets through the real credential backends: load,
// an unchanged save, a save with every secret changed, an import of 10,000 new nodes into 10,000,
// with the plain JSON parse of nodes.json plus secrets.json beside them. The file backend always
// runs; the Secret Service runs only inside a private session with a throw-away keyring
// (ZEPHLIN_TEST_KEYRING=1, as scripts/bench starts it) and is skipped with a message elsewhere.
#include <benchmark/benchmark.h>

#include "bench/bench_nodes.hpp"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/nodes/node_store/node_store.hpp"
#include "core/templates/region/region.hpp"
#include "platform/env.hpp"
#include "platform/secret_backend.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/rec.hpp"
#include "platform/linux/secret_backends.hpp"

namespace zephlin {
namespace {

constexpr int kNodes = 10000;

std::vector<ProxyNode> make_nodes(const std::string& prefix, int from = 0) {
  std::vector<ProxyNode> out;
  out.reserve(kNodes);
  for (int i = from; i < from + kNodes; ++i) {
    ProxyNode n = bench::make_node(i, prefix);
    n.raw = util::JsonValue(util::Json{{"name", n.name}, {"password", *n.password}, {"server", n.server}});
    out.push_back(std::move(n));
  }
  return out;
}

// A data folder of 10,000 nodes whose secrets live in secrets.json.
struct FileFolder {
  test::TempDir dir;
  std::string nodes_text, secrets_text;
  FileFolder() {
    auto backend = std::make_shared<platform::FileSecretBackend>(dir.path());
    node_store::load(dir.path(), backend, util::null_logger())->append_nodes(make_nodes("00000000-0000-4000-8000-")).value();
    nodes_text = test::read_file(dir / "nodes.json");
    secrets_text = test::read_file(dir / "secrets.json");
  }
  std::shared_ptr<platform::FileSecretBackend> backend() const {
    return std::make_shared<platform::FileSecretBackend>(dir.path());
  }
};

FileFolder& file_folder() {
  static FileFolder f;
  return f;
}

void BM_PlainJsonParseOfBothFiles(benchmark::State& state) {
  const FileFolder& f = file_folder();
  for (auto _ : state) {
    benchmark::DoNotOptimize(nlohmann::json::parse(f.nodes_text));
    benchmark::DoNotOptimize(nlohmann::json::parse(f.secrets_text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (f.nodes_text.size() + f.secrets_text.size())));
}
BENCHMARK(BM_PlainJsonParseOfBothFiles)->Unit(benchmark::kMillisecond);

void BM_ReadNodeListText(benchmark::State& state) {
  const std::string& text = file_folder().nodes_text;
  for (auto _ : state) benchmark::DoNotOptimize(util::rec::read_text<std::vector<ProxyNode>>(text));
}
BENCHMARK(BM_ReadNodeListText)->Unit(benchmark::kMillisecond);

void BM_LoadFileBackend(benchmark::State& state) {
  FileFolder& f = file_folder();
  std::size_t parses = 0;
  for (auto _ : state) {
    auto backend = f.backend();  // a fresh backend each time: nothing cached from the last round
    benchmark::DoNotOptimize(node_store::load(f.dir.path(), backend, util::null_logger()));
    parses += backend->parses();
  }
  state.counters["secrets_json_parses"] = benchmark::Counter(static_cast<double>(parses), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoadFileBackend)->Unit(benchmark::kMillisecond);

void BM_SaveUnchangedFileBackend(benchmark::State& state) {
  FileFolder& f = file_folder();
  auto backend = f.backend();
  auto store = node_store::load(f.dir.path(), backend, util::null_logger());
  const std::size_t before = backend->writes();
  for (auto _ : state) benchmark::DoNotOptimize(store->save());
  state.counters["secrets_json_writes"] =
      benchmark::Counter(static_cast<double>(backend->writes() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SaveUnchangedFileBackend)->Unit(benchmark::kMillisecond);

// A store over a copy of the 10,000-node folder, with its own file backend.
struct FolderCopy {
  test::TempDir dir;
  std::shared_ptr<platform::FileSecretBackend> backend;
  std::unique_ptr<NodeStore> store;
  FolderCopy() {
    std::filesystem::copy(file_folder().dir.path(), dir.path(), std::filesystem::copy_options::recursive);
    backend = std::make_shared<platform::FileSecretBackend>(dir.path());
    store = node_store::load(dir.path(), backend, util::null_logger());
  }
};

void BM_ImportIntoTenThousandFileBackend(benchmark::State& state) {
  std::size_t writes = 0;
  const auto fresh = make_nodes("00000000-0000-4000-9000-", kNodes);
  for (auto _ : state) {
    state.PauseTiming();
    FolderCopy copy;
    auto& [dir, backend, store] = copy;
    auto batch = fresh;
    state.ResumeTiming();
    (void)store->append_nodes_with_own_ids(std::move(batch), [] { return std::string("x"); });
    state.PauseTiming();
    writes += backend->writes();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["secrets_json_writes"] = benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ImportIntoTenThousandFileBackend)->Unit(benchmark::kMillisecond)->Iterations(3);

// A subscription's 25,000 nodes merged into the 10,000 of the folder: the identity keys of both, the
// secrets of all 35,000 brought up to date in secrets.json, and nodes.json written.
void BM_MergeIntoTenThousandFileBackend(benchmark::State& state) {
  std::size_t writes = 0;
  std::vector<ProxyNode> fresh;
  for (int from = kNodes; fresh.size() < 25000; from += kNodes) {
    auto more = make_nodes("00000000-0000-4000-9000-", from);
    more.resize(std::min<std::size_t>(more.size(), 25000 - fresh.size()));
    fresh.insert(fresh.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  for (auto _ : state) {
    state.PauseTiming();
    FolderCopy copy;
    auto& [dir, backend, store] = copy;
    auto batch = fresh;
    state.ResumeTiming();
    const MergeCount count = store->merge_nodes(std::move(batch)).value();
    state.PauseTiming();
    if (count.added != fresh.size()) state.SkipWithError("the merge did not add every node");
    writes += backend->writes();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["secrets_json_writes"] = benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MergeIntoTenThousandFileBackend)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Secret Service ----------------------------------------------------------------------------

bool private_keyring() {
  const char* flag = std::getenv("ZEPHLIN_TEST_KEYRING");
  return flag && std::string(flag) == "1" && platform::secret_service_answers(platform::process_env());
}

// Bytes the keyring daemon of this session has written to storage so far (it rewrites its keyring
// file for every item written), or -1 when it cannot be found: the daemon of this session is the
// one whose environment names our session bus.
double keyring_daemon_bytes_written() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus) return -1;
  const std::string want = std::string("DBUS_SESSION_BUS_ADDRESS=") + bus;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string comm;
    std::ifstream(e.path() / "comm") >> comm;
    if (comm.rfind("gnome-keyring", 0) != 0) continue;
    std::ifstream env(e.path() / "environ", std::ios::binary);
    std::string var;
    bool ours = false;
    while (std::getline(env, var, '\0')) ours = ours || var == want;
    if (!ours) continue;
    std::ifstream io(e.path() / "io");
    std::string key;
    double value = 0;
    while (io >> key >> value)
      if (key == "write_bytes:") return value;
  }
  return -1;
}

constexpr const char* kNoKeyring =
    "no private Secret Service: run inside dbus-run-session with a throw-away gnome-keyring and "
    "ZEPHLIN_TEST_KEYRING=1 (scripts/bench does)";

// 10,000 nodes (ZEPHLIN_BENCH_KEYRING_NODES to change) stored once in the private keyring, under ids
// of this run: the first import, into bundles of their own service attribute (so entries of other
// runs do not count). Its time is reported beside the load, which is what is timed.
struct KeyringFolder {
  test::TempDir dir;
  const std::string run = std::to_string(std::random_device{}() % 100000);
  std::shared_ptr<platform::LibsecretBackend> backend =
      std::make_shared<platform::LibsecretBackend>(std::string(platform::kSecretServiceName) + ".bench-" + run);
  std::size_t nodes = 0;
  double import_seconds = 0;
  KeyringFolder() {
    auto list = make_nodes("00000000-0000-4000-" + run + "-");
    if (const char* n = std::getenv("ZEPHLIN_BENCH_KEYRING_NODES"))
      list.resize(std::min<std::size_t>(list.size(), std::strtoul(n, nullptr, 10)));
    nodes = list.size();
    const auto start = std::chrono::steady_clock::now();
    node_store::load(dir.path(), backend, util::null_logger())->append_nodes(std::move(list)).value();
    import_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

KeyringFolder* keyring_folder() {
  static std::unique_ptr<KeyringFolder> f = private_keyring() ? std::make_unique<KeyringFolder>() : nullptr;
  return f.get();
}

void BM_LoadSecretService(benchmark::State& state) {
  KeyringFolder* f = keyring_folder();
  if (!f) {
    state.SkipWithError(kNoKeyring);
    return;
  }
  for (auto _ : state) {
    auto store = node_store::load(f->dir.path(), f->backend, util::null_logger());
    if (store->list_nodes().size() != f->nodes || store->credential_warning()) state.SkipWithError("not every node loaded");
  }
  state.counters["nodes"] = static_cast<double>(f->nodes);
  state.counters["first_import_s"] = f->import_seconds;
}
BENCHMARK(BM_LoadSecretService)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SaveUnchangedSecretService(benchmark::State& state) {
  KeyringFolder* f = keyring_folder();
  if (!f) {
    state.SkipWithError(kNoKeyring);
    return;
  }
  auto store = node_store::load(f->dir.path(), f->backend, util::null_logger());
  const std::size_t before = f->backend->item_writes();
  for (auto _ : state) benchmark::DoNotOptimize(store->save());
  state.counters["items_written"] =
      benchmark::Counter(static_cast<double>(f->backend->item_writes() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SaveUnchangedSecretService)->Unit(benchmark::kMillisecond)->Iterations(3);

// One node's password changed: the save rewrites the one bundle it falls in.
void BM_SaveOneChangedSecretService(benchmark::State& state) {
  KeyringFolder* f = keyring_folder();
  if (!f) {
    state.SkipWithError(kNoKeyring);
    return;
  }
  auto store = node_store::load(f->dir.path(), f->backend, util::null_logger());
  auto list = store->list_nodes();
  const std::string original = *list[0].password;
  const std::size_t before = f->backend->item_writes();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    list[0].password = original + "-" + std::to_string(++round);
    state.ResumeTiming();
    store->replace_all_nodes(list).value();
  }
  state.counters["items_written"] =
      benchmark::Counter(static_cast<double>(f->backend->item_writes() - before), benchmark::Counter::kAvgIterations);
  list[0].password = original;
  store->replace_all_nodes(list).value();
}
BENCHMARK(BM_SaveOneChangedSecretService)->Unit(benchmark::kMillisecond)->Iterations(3);

// 10,000 new nodes into the 10,000 of the folder; the new ones are removed again between rounds.
void BM_ImportIntoTenThousandSecretService(benchmark::State& state) {
  KeyringFolder* f = keyring_folder();
  if (!f) {
    state.SkipWithError(kNoKeyring);
    return;
  }
  std::size_t items = 0;
  double daemon_bytes = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir dir;
    std::filesystem::copy(f->dir.path(), dir.path(), std::filesystem::copy_options::recursive);
    auto store = node_store::load(dir.path(), f->backend, util::null_logger());
    auto batch = make_nodes("00000000-0000-4001-" + f->run + std::to_string(++round) + "-", kNodes);
    batch.resize(f->nodes);
    std::set<std::string> ids;
    for (const auto& n : batch) ids.insert(n.id);
    const std::size_t before = f->backend->item_writes();
    const double daemon_before = keyring_daemon_bytes_written();
    state.ResumeTiming();
    (void)store->append_nodes_with_own_ids(std::move(batch), [] { return std::string("x"); });
    state.PauseTiming();
    items += f->backend->item_writes() - before;
    if (daemon_before >= 0) daemon_bytes += keyring_daemon_bytes_written() - daemon_before;
    if (store->list_nodes().size() != 2 * f->nodes) state.SkipWithError("the import did not add every node");
    store->remove_nodes(ids).value();
    state.ResumeTiming();
  }
  state.counters["items_written"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kAvgIterations);
  state.counters["daemon_MB_written"] = benchmark::Counter(daemon_bytes / 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ImportIntoTenThousandSecretService)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DetectRegion(benchmark::State& state) {
  const auto nodes = make_nodes("00000000-0000-4000-8000-");
  for (auto _ : state)
    for (const auto& n : nodes) benchmark::DoNotOptimize(region::detect_region(n));
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_DetectRegion)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();
