// Adding a subscription at scale: fetch_subscription of a 25,000-proxy Clash document served by a
// loopback server into a store of 10,000 nodes, end to end through the command (download, parse,
// snapshot with body, merge with the secrets written to the owner-only secrets file, region presets,
// exit pool, import report, source) and the answer text the front end receives, set beside the bare
// parse of the same bytes. Target: within 3x.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <zlib.h>

#include "bench/bench_nodes.hpp"
#include "bench/bench_services.hpp"
#include "bench/clash_subscription.hpp"
#include "bench/saved_folder.hpp"
#include <nlohmann/json.hpp>

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "app/command_registry.hpp"
#include "app/ipc_dispatch.hpp"
#include "commands/table/command_table.hpp"
#include "core/state/services/app_handle.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/subscriptions/subscription_parser/subscription_parser.hpp"
#include "platform/linux/secret_backends.hpp"
#include "support/loopback_http_server.cpp"  // the server without the test-support library
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/executor.hpp"
#include "util/log.hpp"

namespace zephlin {
namespace {

namespace fs = std::filesystem;

constexpr int kProxies = 25000;
constexpr int kStored = 10000;

const std::string& clash_text() {
  static const std::string text = bench::clash_document(kProxies);
  return text;
}

test::LoopbackHttpServer& server() {
  static const std::string body = bench::gzipped(clash_text());
  static test::LoopbackHttpServer s([](httplib::Server& srv) {
    srv.Get("/sub", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("subscription-userinfo", "upload=1; download=2; total=107374182400; expire=1893456000");
      res.set_header("Content-Encoding", "gzip");
      // Not a text type, so the server leaves the prepared body as it is.
      res.set_content(body, "application/octet-stream");
    });
  });
  return s;
}

std::vector<ProxyNode> stored_nodes() {
  std::vector<ProxyNode> nodes;
  for (int i = 0; i < kStored; ++i) nodes.push_back(bench::make_node(i, "00000000-0000-4000-8000-"));
  return nodes;
}

// The program's pools, kept for as long as the process runs, as the application keeps its own: every
// fetch runs on them, and so does the bare parse, so that both parse on the same kind of thread.
util::Executor& pools() {
  static util::Executor e;
  return e;
}

// The folder of 10,000 stored nodes, and the program run over it.
struct Folder : bench::SavedFolder {
  Folder() : SavedFolder(stored_nodes()) {}
  struct Program;
  std::unique_ptr<Program> program();
};

// The program as the window runs it: the state over the shared pools and the dispatch, answering text.
// The state's background jobs end before it does.
struct Folder::Program {
  struct NoWindow final : AppHandle {
    void emit(std::string_view, const util::OJson&) override {}
  };
  NoWindow window;
  std::mutex m;
  std::condition_variable ended;
  int running = 0;
  std::unique_ptr<AppState> state;
  explicit Program(AppServices s) : state(std::make_unique<AppState>(std::move(s))) {
    // As the application has it: work a call waits for runs on the same pool, never held back.
    state->beside_runner = [](std::function<void()> job) { pools().spawn_blocking(std::move(job)); };
    state->background_runner = [this](std::function<void()> job) {
      {
        std::lock_guard<std::mutex> g(m);
        ++running;
      }
      pools().spawn_blocking([this, job = std::move(job)] {
        struct Done {
          Program* p;
          ~Done() {
            std::lock_guard<std::mutex> g(p->m);
            if (--p->running == 0) p->ended.notify_all();
          }
        } done{this};
        job();
      });
    };
  }
  ~Program() {
    std::unique_lock<std::mutex> l(m);
    ended.wait(l, [&] { return running == 0; });
  }
  util::Result<std::string> call(const std::string& name, const util::Json& args) {
    std::promise<util::Result<std::string>> done;
    auto answer = done.get_future();
    app::ipc_dispatch(app::command_table(), commands::Context{state.get(), &window}, pools(), name,
                      commands::Payload{false, args}, [&](util::Result<std::string> r) { done.set_value(std::move(r)); });
    return answer.get();
  }
};

std::unique_ptr<Folder::Program> Folder::program() {
    AppServices s = bench::bench_services(dir.path());
    s.allow_loopback_downloads = true;
    return std::make_unique<Program>(std::move(s));
}

Folder& folder() {
  static Folder f;
  return f;
}

// The bytes this process has made dirty for the disk so far (every thread's, temporaries included).
std::uint64_t bytes_dirtied() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return 0;
  char line[128];
  unsigned long long v = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "write_bytes: %llu", &v) == 1) break;
  std::fclose(f);
  return v;
}

// The size of the files in `dir` written at or after `since`.
std::uint64_t bytes_of_files_written(const std::filesystem::path& dir, std::filesystem::file_time_type since) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->is_regular_file(ec) && it->last_write_time(ec) >= since) total += it->file_size(ec);
  return total;
}

// What the last fetch_once wrote: the bytes made dirty from the call until its background work ended,
// beside the size of the files it left written.
struct Written {
  double dirtied_MB = 0, files_MB = 0;
} last_written;

// One fetch through a fresh program over the reset folder: the time it took, or why it failed.
util::Result<double> fetch_once(const util::Json& args, const std::function<void()>& started,
                                const std::function<void()>& ended) {
  folder().reset();
  auto program = folder().program();
  // File times come from a coarse clock that lags by up to a tick: start the window 10 ms early, with
  // the reset folder's own writes 20 ms behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto since = std::filesystem::file_time_type::clock::now() - std::chrono::milliseconds(10);
  const std::uint64_t before_io = bytes_dirtied();
  const auto begin = std::chrono::steady_clock::now();
  started();
  auto answer = program->call("fetch_subscription", args);
  ended();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  if (!answer.ok() || !answer->starts_with("{\"ok\":true,"))
    return util::err("fetch_subscription: " + (answer.ok() ? answer->substr(0, 300) : answer.error()));
  if (program->state->node_store->list_nodes().size() != kStored + kProxies) return util::err("the nodes were not merged");
  program.reset();
  last_written.dirtied_MB = static_cast<double>(bytes_dirtied() - before_io) / 1e6;
  last_written.files_MB = static_cast<double>(bytes_of_files_written(folder().dir.path(), since)) / 1e6;
  return ms;
}

const util::Json& fetch_args() {
  static const util::Json args = {{"input", {{"url", server().url("/sub")}, {"name", "Bench"}}}};
  return args;
}

// The bare parse on a thread of the blocking pool, as the fetch parses; the result is let go of there too.
void parse_on_the_pool() {
  std::promise<void> done;
  pools().spawn_blocking([&] {
    try {
      auto parsed = subscription_parser::parse_text(clash_text(), "Bench");
      benchmark::DoNotOptimize(parsed.nodes.data());
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

// The first fetch of the process, untimed by the benchmark: it meets a heap that has not yet grown
// to the size a fetch needs, and pays for every fresh page once. The bare parse beside it runs dozens
// of passes, so both are set side by side warm; the first one is printed on its own, beside the first
// parse of a fresh process, which pays for its fresh pages too.
double first_fetch_ms = 0;
double first_parse_ms = -1;

// The parse of the same bytes as the first thing a process does, on a thread of its pool: run in a
// child forked before this process has grown a heap or started a thread. Negative if it could not run.
double first_parse_of_a_fresh_process() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (child == 0) {
    ::close(fds[0]);
    double ms = -1;
    try {
      (void)clash_text();
      const auto begin = std::chrono::steady_clock::now();
      parse_on_the_pool();
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    } catch (...) {
    }
    (void)!::write(fds[1], &ms, sizeof ms);
    ::_exit(0);  // the pool's threads are not the child's to wait for
  }
  ::close(fds[1]);
  double ms = -1;
  if (::read(fds[0], &ms, sizeof ms) != static_cast<ssize_t>(sizeof ms)) ms = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return ms;
}

void BM_FetchSubscription(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ms = fetch_once(fetch_args(), [&] { state.ResumeTiming(); }, [&] { state.PauseTiming(); });
    if (!ms.ok()) {
      state.SkipWithError(ms.error().c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clash_text().size()));
  // Bytes made dirty against the size of the files the fetch left written (nodes, secrets, the
  // snapshot body, the lists it rewrote): temporaries copied or written twice show as the difference.
  state.counters["dirtied_MB"] = last_written.dirtied_MB;
  state.counters["files_written_MB"] = last_written.files_MB;
}

void BM_ParseSameBytes(benchmark::State& state) {
  for (auto _ : state) parse_on_the_pool();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clash_text().size()));
}

// The same fetch as the development invoker gives it: a process over the reset folder, the call as
// its argument, the answer line read to its end. Beside the in-process fetch, what the process adds:
// its start over 10,000 stored nodes, and the answer of 25,000 nodes written out.
void BM_FetchSubscriptionThroughInvoker(benchmark::State& state) {
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "zephlin-invoke";
  if (!std::filesystem::exists(exe)) {
    state.SkipWithError("zephlin-invoke is not built beside the benchmarks");
    return;
  }
  const std::string call = util::dump_compact(util::Json{{"cmd", "fetch_subscription"}, {"args", fetch_args()}});
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    folder().reset();
    std::vector<std::string> args = {exe.string(), "--data-dir", folder().dir.path().string(), "--secret-store",
                                     "file", "--allow-loopback-downloads", call};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    state.ResumeTiming();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    ::close(out[1]);
    std::string answer;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    state.PauseTiming();
    ::close(out[0]);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0 || !answer.starts_with("{\"ok\":{\"ok\":true,")) {
      state.SkipWithError(("zephlin-invoke: " + answer.substr(0, 300)).c_str());
      break;
    }
    answer_bytes = answer.size();
    state.ResumeTiming();
  }
  state.counters["answer_MB"] = static_cast<double>(answer_bytes) / 1e6;
}

BENCHMARK(BM_FetchSubscription)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FetchSubscriptionThroughInvoker)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ParseSameBytes)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Prints the fetch beside the parse: each one's single run, or with repetitions the median of them.
// On a loaded machine run them interleaved, so that both sides see the same load:
//   subscription_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration) {
        if (!from_median_.count(name)) ms_[name] = r.GetAdjustedRealTime();
      } else if (r.aggregate_name == "median") {
        ms_[name] = r.GetAdjustedRealTime();
        from_median_.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto f = ms_.find("BM_FetchSubscription"), p = ms_.find("BM_ParseSameBytes");
    if (f == ms_.end() || p == ms_.end() || p->second <= 0) return;
    const double ratio = f->second / p->second;
    std::printf("fetch_subscription, %d proxies into %d nodes: %.0f ms; bare parse %.0f ms; ratio %.2fx (target 3x: %s)\n",
                kProxies, kStored, f->second, p->second, ratio, ratio <= 3.0 ? "met" : "MISSED");
    std::printf("the first fetch of the process, on a fresh heap: %.0f ms (%.2fx the parse above)\n", first_fetch_ms,
                first_fetch_ms / p->second);
    if (first_parse_ms > 0)
      std::printf("the first parse of a fresh process: %.0f ms; the first fetch %.2fx that\n", first_parse_ms,
                  first_fetch_ms / first_parse_ms);
  }

 private:
  std::map<std::string, double> ms_;
  std::set<std::string> from_median_;
};

}  // namespace
}  // namespace zephlin

int main(int argc, char** argv) {
  // Before anything else: the child must start from the heap a process starts with.
  zephlin::first_parse_ms = zephlin::first_parse_of_a_fresh_process();
  benchmark::Initialize(&argc, argv);
  std::printf("Clash document %.1f MB, %d proxies; store of %d nodes\n", zephlin::clash_text().size() / 1e6,
              zephlin::kProxies, zephlin::kStored);
  (void)zephlin::server();
  (void)zephlin::folder();
  if (auto ms = zephlin::fetch_once(zephlin::fetch_args(), [] {}, [] {}); ms.ok()) {
    zephlin::first_fetch_ms = *ms;
  } else {
    std::fprintf(stderr, "%s\n", ms.error().c_str());
    return 1;
  }
  zephlin::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
