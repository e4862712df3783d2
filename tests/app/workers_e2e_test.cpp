// The background workers running for real against the real kernel, with only the clock in the
// test's hands and the loops' sleeps shortened: statistics files grow while a download flows, a job
// fires at its minute, and a killed kernel is healed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/headless.hpp"
#include "control/background/workers.hpp"
#include "core/state/services/app_handle.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "support/fake_system.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A clock the test sets while the workers read it from their threads.
class SharedClock final : public util::Clock {
 public:
  // Until set() is called this is the epoch, since ms_ starts at 0.
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  // Steady time keeps running for real, so only wall-clock decisions wait for the test.
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
  void set(std::chrono::system_clock::time_point t) {
    ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }

 private:
  // Atomic because the test thread stores it while worker threads read it.
  std::atomic<long long> ms_{0};
};

// Gives a time on 1 June 2026 in the machine's own time zone, so that a job set for 03:30 local
// time is due wherever the test runs. tm_mon counts from 0, so 5 is June.
std::chrono::system_clock::time_point local_time(int h, int m, int s) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 5;
  t.tm_mday = 1;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies; a fixed 0 could shift
  // the hour by one.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// Keeps each emitted event as one line, the name, a space and the compact payload. The lock is
// needed because workers emit from their threads while the test searches the list.
struct Events final : AppHandle {
  std::mutex m;
  std::vector<std::string> seen;
  void emit(std::string_view event, const util::OJson& payload) override {
    std::lock_guard g(m);
    seen.push_back(std::string(event) + " " + util::dump_compact(payload));
  }
  // Matches the whole line, so the key order and spacing of the payload count too.
  bool has(const std::string& line) {
    std::lock_guard g(m);
    return std::find(seen.begin(), seen.end(), line) != seen.end();
  }
};

// Waits up to 15 s for the condition, looking every 20 ms.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 750; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return f();
}

// Holds the whole path of a download: client, mixed port, kernel, node, page server. Members are
// destroyed in reverse order, so the workers go before the events and the application they were
// given.
class WorkersE2E : public ::testing::Test {
 protected:
  WorkersE2E()
      : pages([this](httplib::Server& s) {
          s.Get("/slow", [this](const httplib::Request&, httplib::Response& r) {
            // The server calls this provider again and again for one response. Each call sends 16
            // KiB and sleeps 20 ms, at most about 800 KiB a second, so the download lasts until
            // stop is set and done() closes the body.
            r.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
              if (stop.load()) {
                sink.done();
                return true;
              }
              std::string chunk(16 * 1024, 'x');
              sink.write(chunk.data(), chunk.size());
              std::this_thread::sleep_for(20ms);
              return true;
            });
          });
        }) {
    std::filesystem::create_directories(dir / "kernel");
    std::filesystem::copy_file(ZEPHLIN_KERNEL_PATH, dir / "kernel" / "zephlin-core");
    // Ten seconds before the job's minute, and set before the application is built, so the job is
    // not yet due when the loops start.
    clock->set(local_time(3, 29, 50));
    AppServices s = test_services(dir / "data", &log);
    s.clock = clock;
    s.kernel_path = dir / "kernel" / "zephlin-core";
    s.proxy = std::make_shared<FakeSystemProxy>();
    s.dns = std::make_shared<FakeDnsSwitch>();
    s.allow_loopback_targets = true;
    h = std::make_unique<app::Headless>(std::move(s), [](std::string_view, const util::OJson&) {});
  }
  // The workers stop first because they use the application's state. Setting stop then ends both
  // the page and the download, so join() can return; destroying a joinable thread would terminate
  // the process. The null checks cover a test that left early on a failed assertion.
  ~WorkersE2E() override {
    if (workers) workers->stop();
    stop = true;
    if (download.joinable()) download.join();
    if (h) h->call("disconnect", Json::object());
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller gets null, on which a typed get() throws.
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json r = Json::parse(util::dump_compact(h->call(cmd, args)));
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : Json();
  }

  // There are no route rules here, so the final entry sends traffic to the selector, whose one
  // member is the loopback node. The two ports must equal mixedPort and clashPort in the settings
  // patch.
  Json config() {
    return Json{{"log", {{"level", "info"}}},
                {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}})},
                {"outbounds", Json::array({{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-1"}}},
                                           {{"type", "socks"}, {"tag", "node-1"}, {"server", "127.0.0.1"},
                                            {"server_port", node.port()}, {"version", "5"}},
                                           {{"type", "direct"}, {"tag", "direct"}}})},
                {"route", {{"final", "proxy"}}},
                {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api)}}}}}};
  }

  // Returns 0 for a file that is missing, incomplete or without the field: parsing is told not to
  // throw and then gives a value that is no object. That lets the test poll while the file is
  // being written.
  std::uint64_t insights_total() {
    std::ifstream in(dir / "data" / "insights.json");
    Json j = Json::parse(in, nullptr, false);
    return j.is_object() && j.contains("total_bytes") ? j["total_bytes"].get<std::uint64_t>() : 0;
  }

  TempDir dir;
  RecordingLogger log;
  std::shared_ptr<SharedClock> clock = std::make_shared<SharedClock>();
  // Declared before pages, whose handler reads it from the server's threads.
  std::atomic<bool> stop{false};
  LoopbackProxy node;
  LoopbackHttpServer pages;
  std::thread download;
  int mixed = free_port();
  int api = free_port();
  std::unique_ptr<app::Headless> h;
  Events events;
  std::unique_ptr<background::WorkerSet> workers;
};

TEST_F(WorkersE2E, StatisticsGrowAJobFiresAndAKilledKernelIsHealed) {
  ASSERT_EQ(ok("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", free_port()},
                                              {"systemProxy", false}}}})["ok"], true);
  // The expression means minute 30 of hour 3, every day.
  ASSERT_EQ(ok("upsert_job", {{"input", {{"name", "每晚更新订阅"}, {"when", "30 3 * * *"}, {"enabled", true}}}})["ok"], true);
  ASSERT_EQ(ok("connect", {{"input", {{"config", config()}}}})["connected"], true);

  // The program's own loops, each waking every 50 ms instead of its period.
  auto table = background::worker_table(h->state(), &events);
  ASSERT_EQ(table.size(), 10u);
  for (auto& worker : table) {
    worker.first = 20ms;
    worker.period = 50ms;
  }
  workers = std::make_unique<background::WorkerSet>(std::move(table));

  // The callback returns false once stop is set, which ends the transfer from the client side. The
  // result is dropped because the test judges the traffic by the program's own counters.
  download = std::thread([this] {
    auto client = platform::make_curl_http_client();
    platform::HttpRequest req;
    req.url = pages.url("/slow");
    req.proxy = "http://127.0.0.1:" + std::to_string(mixed);
    req.policy = platform::HostPolicy::allow_loopback_for_tests();
    req.timeout = 60s;
    (void)client->stream(req, [this](const platform::HttpResponse&, std::string_view) { return !stop.load(); });
  });
  // Bytes must be counted before the clock moves, or the first save could hold a total of 0.
  ASSERT_TRUE(eventually([&] { return ok("get_traffic")["downloadTotal"].get<std::uint64_t>() > 0; }));

  // Before the minute nothing has run; at 03:30:00 the job fires once and the insights are saved.
  EXPECT_FALSE(ok("get_jobs")["jobs"][0]["last_run_at"].is_string());
  clock->set(local_time(3, 30, 0));
  ASSERT_TRUE(eventually([&] { return ok("get_jobs")["jobs"][0]["last_run_at"].is_string(); })) << ok("get_jobs").dump();
  // No subscription was added, so this message shows that the job ran to its end without any
  // download.
  EXPECT_EQ(ok("get_jobs")["jobs"][0]["last_result"], "无订阅源可更新");
  ASSERT_TRUE(eventually([&] { return insights_total() > 0; }));
  const std::uint64_t first = insights_total();
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "data" / "rule-hits.json"); }));

  // Thirty seconds on, the next save holds what flowed meanwhile.
  std::this_thread::sleep_for(300ms);
  // The 300 ms of real time before this gives the 50 ms loops about six rounds to count new bytes.
  clock->set(local_time(3, 30, 30));
  EXPECT_TRUE(eventually([&] { return insights_total() > first; })) << first;

  // The kernel dies: the watchdog ends the connection, records it and tells the front end.
  const int pid = ok("get_process_status")["pid"].get<int>();
  // This guards the next line: kill() with 0 signals the test's own process group, and with -1
  // every process it may signal.
  ASSERT_GT(pid, 0);
  // SIGKILL cannot be caught, so the kernel gets no chance to report its end.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ok("get_status")["status"] == "disconnected"; })) << ok("get_status").dump();
  EXPECT_TRUE(eventually([&] { return events.has(R"(zephlin://connection {"connected":false,"reason":"kernel-exit"})"); }));
  const Json heal = ok("get_self_heal_records");
  // Indexing an empty const array is undefined, so the list is asserted before its first record is
  // read.
  ASSERT_FALSE(heal["records"].empty());
  EXPECT_EQ(heal["records"][0]["reason"], "kernel-exit");
  EXPECT_EQ(heal["records"][0]["path"], "watchdog");
}

}  // namespace
}  // namespace zephlin::test
