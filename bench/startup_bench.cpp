// Start-up at scale, as a user pays for it: `zephlin-invoke --data-dir D --secret-store file
// '{"cmd":"get_status","args":{}}'` on a folder of 10,000 nodes (20,000 secrets in secrets.json),
// wall time of the whole process; and the same with the secrets in a real Secret Service
// (`--secret-store system`), only inside a private session with a throw-away keyring
// (ZEPHLIN_TEST_KEYRING=1, as scripts/bench starts it). And a folder after a table of hostile calls
// against one that saw none of them.
#include <nlohmann/json.hpp>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "bench/bench_nodes.hpp"
#include "bench/bench_services.hpp"
#include "bench/spawn.hpp"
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
    node_store::load(dir.path(), std::move(backend), util::null_logger())->append_nodes(ten_thousand()).value();
  }
  Folder() : Folder(nullptr) {}
};

fs::path invoker() {
  // The benchmarks sit in <build>/bench/, the program in <build>/.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zephlin-invoke";
}

int run(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = bench::spawn_quiet(std::move(argv));
  if (pid < 0) return -1;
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

// A folder after the hostile calls a careless front end or a user's files give: bad values, unknown
// ids and 10 MB texts in every command that takes text, mebibytes in word-sized fields, unknown words
// and references, 40 rounds of them. Nothing of it may stay, so the folder starts as fast as one that
// only ever saw one node, and within twice an empty folder's time.
struct HostileFolder {
  test::TempDir dir;
  std::size_t calls = 0;
  HostileFolder() {
    using util::Json;
    const std::string big(10u << 20, 'x');
    const std::string mib(1u << 20, 'x'), half(1u << 19, 'x');
    Json ghosts = Json::array();
    for (int i = 0; i < 100000; ++i) ghosts.push_back("ghost-" + std::to_string(i));
    auto node = [](Json extra) {
      Json n = {{"id", "n1"}, {"name", "n"}, {"type", "socks"}, {"server", "1.2.3.4"}, {"port", 1080}};
      if (extra.is_object()) n.update(extra);
      return Json{{"nodes", Json::array({n})}};
    };
    auto rule = [](Json extra) {
      Json r = {{"type", "domain"}, {"value", "a.com"}, {"action", "proxy"}};
      if (extra.is_object()) r.update(extra);
      return Json{{"rule", r}};
    };
    auto set = [](Json extra) {
      Json r = {{"name", "s"}, {"type", "REMOTE"}, {"url", "https://example.com/s.srs"}};
      if (extra.is_object()) r.update(extra);
      return Json{{"input", r}};
    };
    const std::vector<std::pair<std::string, Json>> table = {
        {"upsert_rule", rule({{"type", "no_such_type"}})},
        {"upsert_rule", rule({{"action", "fly"}})},
        {"upsert_rule", rule({{"value", ""}})},
        {"upsert_rule", rule({{"type", "ip_cidr"}, {"value", "999.1.1.1/99"}})},
        {"upsert_rule", rule({{"name", big}})},
        {"upsert_rule", rule({{"id", big}})},
        {"add_rule_set", set({{"type", "NONSENSE"}})},
        {"add_rule_set", set({{"url", nullptr}})},
        {"add_rule_set", set({{"url", "file:///etc/passwd"}})},
        {"add_rule_set", set({{"autoUpdate", "-5h"}})},
        {"add_rule_set", set({{"name", big}})},
        {"add_rule_set", set({{"url", "https://e.com/" + big}})},
        {"update_strategy", {{"strategy", {{"id", "s1"}, {"name", "s"}, {"kind", "teleport"}}}}},
        {"update_strategy", {{"strategy", {{"id", "s1"}, {"name", "s"}, {"kind", "select"}, {"priority", -1}}}}},
        {"import_nodes", node({{"port", 0}})},
        {"import_nodes", node({{"type", "/etc/passwd"}})},
        {"import_nodes", node({{"server", ""}})},
        {"import_nodes", node({{"id", "../../x"}})},
        {"import_nodes", node({{"id", std::string("a\0b", 3)}})},
        {"import_nodes", node({{"name", big}})},
        {"update_settings", {{"patch", {{"", 1}}}}},
        {"update_settings", {{"patch", {{"__proto__", 1}}}}},
        {"update_settings", {{"patch", {{"dnsCache", -1}}}}},
        {"update_settings", {{"patch", {{"coreLogLevel", std::string("in\0fo", 5)}}}}},
        {"update_settings", {{"patch", {{"theme", big}}}}},
        {"upsert_service_policy", {{"service", "netflix"}, {"mode", std::string("a\0b", 3)}}},
        {"create_snapshot", {{"label", big}}},
        {"delete_node", {{"id", "no-such-node"}}},
        {"delete_rule_set", {{"id", big}}},
        {"import_template", {{"input", {{"text", "this is no template"}}}}},
        {"fetch_subscription", {{"input", {{"url", "https://e.com/" + big}}}}},
        // Word-sized fields given a mebibyte, ids that leave the folder, unknown words and references.
        {"import_nodes", node({{"id", "n2"}, {"region", mib}})},
        {"import_nodes", node({{"id", "n2"}, {"source", mib}})},
        {"import_nodes", node({{"id", "n2"}, {"headers", {{"X", mib}}}})},
        {"import_nodes", node({{"id", "n2"}, {"raw", mib}})},
        {"import_nodes", node({{"id", "n2"}, {"extra", {{"a", mib}}}})},
        {"import_nodes", node({{"id", ""}})},
        {"import_nodes", node({{"id", "n2"}, {"type", "no_such_type"}})},
        {"add_rule_set", set({{"format", mib}})},
        {"upsert_rule", rule({{"createdAt", mib}})},
        {"upsert_rule", rule({{"updatedAt", mib}})},
        {"upsert_rule", rule({{"id", "../../zzhostile-escape"}})},
        {"upsert_rule", rule({{"outbound", "ghost"}})},
        {"update_strategy", {{"strategy", {{"id", "s2"}, {"name", "s"}, {"kind", "selector"}, {"createdAt", mib}}}}},
        {"update_strategy", {{"strategy", {{"id", "s2"}, {"name", "s"}, {"kind", "selector"}, {"updatedAt", mib}}}}},
        {"upsert_outbound_preset", {{"input", {{"name", "p"}, {"mode", "urltest"}, {"nodeIds", ghosts}}}}},
        {"upsert_outbound_preset", {{"input", {{"name", "p"}, {"mode", "no_such_mode"}, {"nodeIds", {"n1"}}}}}},
        {"update_settings", {{"patch", {{"noSuchKey", half}}}}},
        {"update_settings", {{"patch", {{"theme", "no_such_value"}}}}},
        {"set_secret", {{"key", ""}, {"value", half}}},
    };
    AppServices s = bench::bench_services(dir.path());
    app::Headless h(std::move(s));
    h.call("import_nodes", node({}));
    for (int round = 0; round < 40; ++round)
      for (const auto& [cmd, args] : table) {
        (void)h.call(cmd, args);
        ++calls;
      }
  }
};

// The same folder with the one node and nothing else.
struct PlainFolder {
  test::TempDir dir;
  PlainFolder() {
    app::Headless h(bench::bench_services(dir.path()));
    h.call("import_nodes", util::Json{{"nodes", util::Json::array({{{"id", "n1"}, {"name", "n"}, {"type", "socks"},
                                                                    {"server", "1.2.3.4"}, {"port", 1080}}})}});
  }
};

std::uintmax_t folder_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

void time_folder(benchmark::State& state, const fs::path& dir) {
  const fs::path exe = invoker();
  const std::vector<std::string> args = {"--data-dir", dir.string(), "--secret-store", "file",
                                         R"({"cmd":"get_status","args":{}})"};
  for (auto _ : state)
    if (run(exe, args) != 0) return state.SkipWithError("zephlin-invoke failed");
  state.counters["folder_bytes"] = static_cast<double>(folder_bytes(dir));
}

void BM_StartAfterHostileCalls(benchmark::State& state) {
  static HostileFolder folder;
  state.counters["calls"] = static_cast<double>(folder.calls);
  time_folder(state, folder.dir.path());
}
BENCHMARK(BM_StartAfterHostileCalls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_StartOfAPlainFolder(benchmark::State& state) {
  static PlainFolder folder;
  time_folder(state, folder.dir.path());
}
BENCHMARK(BM_StartOfAPlainFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The floor: a folder that holds nothing yet.
void BM_StartOfAnEmptyFolder(benchmark::State& state) {
  static test::TempDir empty;
  time_folder(state, empty.path());
}
BENCHMARK(BM_StartOfAnEmptyFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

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
