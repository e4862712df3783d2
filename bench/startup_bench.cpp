// Start-up at scale, as a user pays for it: `zephlin-invoke --data-dir D --secret-store file
// '{"cmd":"get_status","args":{}}'` on a folder of 10,000 nodes (20,000 secrets in secrets.json),
// wall time of the whole process.
#include <nlohmann/json.hpp>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_nodes.hpp"
#include "core/node_store/node_store.hpp"
#include "platform/secret_backend.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "platform/linux/secret_backends.hpp"

extern char** environ;

namespace zephlin {
namespace {

namespace fs = std::filesystem;

struct Folder {
  test::TempDir dir;
  Folder() {
    std::vector<ProxyNode> nodes;
    for (int i = 0; i < 10000; ++i) {
      ProxyNode n = bench::make_node(i, "00000000-0000-4000-8000-");
      n.raw = util::JsonValue(util::Json{{"name", n.name}, {"password", *n.password}, {"server", n.server}});
      nodes.push_back(std::move(n));
    }
    auto backend = std::make_shared<platform::FileSecretBackend>(dir.path());
    node_store::load(dir.path(), backend, util::null_logger())->append_nodes(std::move(nodes));
  }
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

void BM_GetStatusOnTenThousandNodes(benchmark::State& state) {
  const fs::path exe = invoker();
  if (!fs::exists(exe)) {
    state.SkipWithError("zephlin-invoke is not built beside the benchmarks");
    return;
  }
  static Folder folder;
  const std::vector<std::string> args = {"--data-dir", folder.dir.path().string(), "--secret-store", "file",
                                         R"({"cmd":"get_status","args":{}})"};
  for (auto _ : state) {
    if (run(exe, args) != 0) {
      state.SkipWithError("zephlin-invoke failed");
      return;
    }
  }
}
BENCHMARK(BM_GetStatusOnTenThousandNodes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();
