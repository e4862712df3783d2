// The daemon's loopback protocol end to end: the liveness question (0.7 s allowed), the status
// (2 s) and a full log read of 1,000 entries (2 s), against the daemon's own server on its socket.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <fstream>
#include <thread>

#include "core/kernel/daemon/client.hpp"
#include "core/kernel/daemon/daemon.hpp"
#include "core/kernel/daemon/daemon_state.hpp"
#include "core/kernel/daemon/server.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "platform/linux/proc_table.hpp"
#include "platform/linux/tcp_loopback.hpp"
#include "support/temp_dir.hpp"
#include "util/sleeper.hpp"
#include "util/time_util.hpp"

using namespace zephlin;

namespace {

// Runs one daemon server inside the benchmark process and times the client functions against it
// over a Unix socket in a temporary folder. The first benchmark to call live() builds everything
// before its timed loop; the others reuse the same instance, its log included. A single thread
// accepts a connection and answers it before taking the next, while the benchmark's own thread
// acts as the client.
struct Live {
  Live() {
    daemon::HostServices s;
    s.runner = std::make_shared<platform::PosixProcessRunner>();
    s.processes = std::make_shared<platform::ProcTable>();
    s.http = std::shared_ptr<platform::HttpClient>(platform::make_curl_http_client());
    s.clock = &util::system_clock();
    s.sleeper = &util::real_sleeper();
    s.kernel = dir / "no-kernel";
    host = std::make_unique<daemon::DaemonState>(std::move(s), dir / "data");
    // BM_DaemonLogsWhole expects exactly 1,000 entries back, so a change of this count has to be
    // made there too.
    for (int i = 0; i < 1000; ++i) host->log("info", "INFO[0000] [1234 5ms] inbound/mixed[mixed-in]: connection to example.com:443");
    server = std::make_unique<daemon::Server>(*host, "feedfacefeedfacefeedfacefeedface", nullptr);
    if (auto own = daemon::check_own_folders(dir / "data"); !own.ok()) throw std::runtime_error(own.error());
    listener = std::move(platform::listen_unix(daemon::socket_path(dir / "data"))).value();
    // Started only once server and listener are set, since the loop uses both without a check.
    thread = std::thread([this] {
      while (!stop.load())
        if (auto c = listener->accept(std::chrono::milliseconds(2000))) server->handle_request(*c);
    });
    // The same text the Server was built with; the client calls are given the data folder, not the
    // token.
    test::write_file(dir / "data" / "runtime" / "daemon.token", "feedfacefeedfacefeedfacefeedface");
    ::chmod((dir / "data" / "runtime" / "daemon.token").c_str(), 0600);
  }
  ~Live() {
    // The flag goes up first, then one ping ends a pending accept, so the join need not wait out
    // its two seconds.
    stop.store(true);
    (void)daemon::is_alive(*client, dir / "data");
    thread.join();
  }
  // Members are destroyed in reverse order, so the folder outlives the socket in it and host
  // outlives the server built on it.
  test::TempDir dir;
  std::unique_ptr<daemon::DaemonState> host;
  std::unique_ptr<daemon::Server> server;
  std::unique_ptr<platform::StreamListener> listener;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::unique_ptr<platform::HttpClient> client = platform::make_curl_http_client();
};

Live& live() {
  static Live l;
  return l;
}

void BM_DaemonPing(benchmark::State& state) {
  auto& l = live();
  for (auto _ : state)
    if (!daemon::is_alive(*l.client, l.dir / "data")) state.SkipWithError("no answer");
}
BENCHMARK(BM_DaemonPing)->Unit(benchmark::kMicrosecond);

void BM_DaemonStatus(benchmark::State& state) {
  auto& l = live();
  for (auto _ : state)
    if (!daemon::query_status(*l.client, l.dir / "data")) state.SkipWithError("no answer");
}
BENCHMARK(BM_DaemonStatus)->Unit(benchmark::kMicrosecond);

void BM_DaemonLogsWhole(benchmark::State& state) {
  auto& l = live();
  for (auto _ : state) {
    auto r = daemon::fetch_logs(*l.client, l.dir / "data", 0);
    if (!r.ok() || r->entries.size() != 1000) state.SkipWithError("not the whole log");
  }
}
BENCHMARK(BM_DaemonLogsWhole)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
