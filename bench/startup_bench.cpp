// Start-up at scale, as a user pays for it: `zephlin-invoke --data-dir D --secret-store file
// '{"cmd":"get_status","args":{}}'` on a folder of 10,000 nodes (20,000 secrets in secrets.json),
// wall time of the whole process; and the same with the secrets in a real Secret Service
// (`--secret-store system`), only inside a private session with a throw-away keyring
// (ZEPHLIN_TEST_KEYRING=1, as scripts/bench starts it).
#include <nlohmann/json.hpp>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_nodes.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "platform/env.hpp"
#include "platform/secret_backend.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "platform/linux/secret_backends.hpp"

extern char** environ;

namespace zephlin {
namespace {

namespace fs = std::filesystem;

std::vector<ProxyNode> ten_thousand() {
  std::vector<ProxyNode> nodes;
  for (int i = 0; i < 10000; ++i) {
    ProxyNode n = bench::make_node(i, "00000000-0000-4000-8000-");
    n.raw = util::JsonValue(util::Json{{"name", n.name}, {"password", *n.password}, {"server", n.server}});
    nodes.push_back(std::move(n));
  }
  return nodes;
}

struct Folder {
  test::TempDir dir;
  // Secrets through the backend given, else in secrets.json.
  explicit Folder(std::shared_ptr<platform::SecretBackend> backend) {
    if (!backend) backend = std::make_shared<platform::FileSecretBackend>(dir.path());
    node_store::load(dir.path(), std::move(backend), util::null_logger())->append_nodes(ten_thousand());
  }
  Folder() : Folder(nullptr) {}
};

fs::path invoker() {
  // The benchmarks sit in <build>/bench/, the program in <build>/.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zephlin-invoke";
}

int run(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string path = exe.string();
  argv.push_back(path.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Times `get_status` through zephlin-invoke on the folder, with the given credential store.
void time_get_status(benchmark::State& state, const fs::path& folder, const char* secret_store) {
  const fs::path exe = invoker();
  if (!fs::exists(exe)) {
    state.SkipWithError("zephlin-invoke is not built beside the benchmarks");
    return;
  }
  const std::vector<std::string> args = {"--data-dir", folder.string(), "--secret-store", secret_store,
                                         R"({"cmd":"get_status","args":{}})"};
  for (auto _ : state) {
    if (run(exe, args) != 0) {
      state.SkipWithError("zephlin-invoke failed");
      return;
    }
  }
}

void BM_GetStatusOnTenThousandNodes(benchmark::State& state) {
  static Folder folder;
  time_get_status(state, folder.dir.path(), "file");
}
BENCHMARK(BM_GetStatusOnTenThousandNodes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_GetStatusOnTenThousandNodesSecretService(benchmark::State& state) {
  const char* flag = std::getenv("ZEPHLIN_TEST_KEYRING");
  if (!flag || std::string(flag) != "1" || !platform::secret_service_answers(platform::process_env())) {
    state.SkipWithError("no private Secret Service: run inside dbus-run-session with a throw-away gnome-keyring and "
                        "ZEPHLIN_TEST_KEYRING=1 (scripts/bench does)");
    return;
  }
  // The program's own service attribute, as zephlin-invoke reads it.
  static Folder folder(std::make_shared<platform::LibsecretBackend>());
  time_get_status(state, folder.dir.path(), "system");
}
BENCHMARK(BM_GetStatusOnTenThousandNodesSecretService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// An empty folder while the keyring holds the 10,000 nodes' entries of the case before: what every
// start pays for listing the store.
void BM_GetStatusOnEmptyFolderBesideAFullSecretService(benchmark::State& state) {
  const char* flag = std::getenv("ZEPHLIN_TEST_KEYRING");
  if (!flag || std::string(flag) != "1" || !platform::secret_service_answers(platform::process_env())) {
    state.SkipWithError("no private Secret Service: run inside dbus-run-session with a throw-away gnome-keyring and "
                        "ZEPHLIN_TEST_KEYRING=1 (scripts/bench does)");
    return;
  }
  static test::TempDir empty;
  time_get_status(state, empty.path(), "system");
}
BENCHMARK(BM_GetStatusOnEmptyFolderBesideAFullSecretService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();
