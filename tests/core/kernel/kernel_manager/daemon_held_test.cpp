// A kernel held by the daemon, seen from the desktop side through a fake daemon.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_process_runner.hpp"
#include "support/fake_system.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::kernel_manager {
namespace {
using namespace std::chrono_literals;
using Status = Daemon::Status;

// Wires a KernelManager to fakes, so that a test sets what the daemon answers, calls the manager
// and reads back its state, its log and the calls the daemon recorded. The manager is the last
// member and so is destroyed first, while the clock, the sleeper and the job list it was given
// still exist.
struct Held {
  Held() {
    AppServices s = test::test_services({});
    s.runner = runner;
    s.processes = table;
    s.daemon = daemon;
    s.clock = test::unowned<const util::Clock>(clock);
    s.sleeper = test::unowned<util::Sleeper>(sleeper);
    s.kernel_path = dir / "zephlin-core";
    KernelHooks hooks;
    // With no follower thread, the log test steps follow_logs_pass itself and decides what the
    // daemon answers before each pass.
    hooks.follower_thread = false;
    // Background work is queued instead of run, so a test can count the jobs before it runs them.
    // The hook keeps the address of this Held.
    hooks.background = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    k = std::make_unique<KernelManager>(s, std::chrono::milliseconds(3000), std::move(hooks));
    k->data_dir = dir / "data";
  }
  // The list is moved out before the loop: a job that queues another one then adds to the emptied
  // list, not to the one being walked, and the new job waits for the next call.
  void run_jobs() {
    auto j = std::move(jobs);
    jobs.clear();
    for (auto& f : j) f();
  }
  bool logged(const std::string& m) {
    for (const auto& e : k->log_snapshot())
      if (e.message == m) return true;
    return false;
  }
  test::TempDir dir;
  std::shared_ptr<test::FakeProcessRunner> runner = std::make_shared<test::FakeProcessRunner>();
  std::shared_ptr<test::FakeProcessTable> table = std::make_shared<test::FakeProcessTable>();
  std::shared_ptr<test::FakeDaemon> daemon = std::make_shared<test::FakeDaemon>();
  test::FixedClock clock = test::FixedClock::at_ms(1'700'000'000'000);
  test::FakeSleeper sleeper;
  std::vector<std::function<void()>> jobs;
  std::unique_ptr<KernelManager> k;
};

TEST(DaemonHeld, AdoptionTakesTheConfigurationFromTheRuntimeFolder) {
  Held h;
  EXPECT_FALSE(h.k->adopt_daemon_kernel()) << "no answer";
  h.daemon->status = Status{false, std::nullopt};
  EXPECT_FALSE(h.k->adopt_daemon_kernel()) << "nothing runs there";
  // Adoption reads this file from the runtime folder under data_dir, so it has to be in place
  // before the daemon reports a running kernel.
  test::write_file(h.dir / "data" / "runtime" / "config.json", R"({"log":{"level":"warn"}})");
  h.daemon->status = Status{true, 321};
  EXPECT_TRUE(h.k->adopt_daemon_kernel());
  EXPECT_EQ(h.k->daemon_pid(), 321u);
  EXPECT_EQ(h.k->current_config(), nlohmann::json::parse(R"({"log":{"level":"warn"}})"));
  EXPECT_TRUE(h.logged("已接管内核服务中正在运行的 sing-box"));
  auto st = h.k->process_status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.pid, 321u);
}

TEST(DaemonHeld, ExitProbe) {
  Held h;
  EXPECT_TRUE(h.k->kernel_exited()) << "no child of our own";
  h.daemon->status = Status{true, 5};
  ASSERT_TRUE(h.k->adopt_daemon_kernel());
  // Another pid is still a running kernel: the probe takes over the new number instead of
  // reporting an exit.
  h.daemon->status = Status{true, 6};
  EXPECT_FALSE(h.k->kernel_exited());
  EXPECT_EQ(h.k->daemon_pid(), 6u) << "refreshed from each answer";
  // Three answers of "not running", then "running": the fourth probe is false and the count restarts.
  for (int i = 0; i < 3; ++i) h.daemon->scripted.push_back(Status{false, std::nullopt});
  h.daemon->scripted.push_back(Status{true, 6});
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(h.k->kernel_exited()) << i;
  // Scripted answers are used before status, so these probes count one, two, three although status
  // still says running.
  for (int i = 0; i < 3; ++i) h.daemon->scripted.push_back(Status{false, std::nullopt});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(h.k->kernel_exited()) << i;
  h.daemon->status = Status{false, std::nullopt};
  // The count starts over after this exit, which is why the next silent answers again need four
  // probes.
  EXPECT_TRUE(h.k->kernel_exited()) << "the fourth not-running answer in a row";
  // Still the daemon's: a daemon that stops answering gets probes one to three false (a kernel of
  // our own would be gone at once), the fourth gives the kernel up.
  h.daemon->status = std::nullopt;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(h.k->kernel_exited()) << i;
  EXPECT_TRUE(h.k->kernel_exited());
  // A running kernel in a later answer is not taken back by a status query; the manager has
  // returned to looking at its own child.
  h.daemon->status = Status{true, 6};
  EXPECT_FALSE(h.k->process_status().running) << "given up: the daemon's kernel is no longer the one asked about";
  EXPECT_TRUE(h.k->kernel_exited()) << "the own child now: none";
}

TEST(DaemonHeld, ExplicitStopKeepsTheProbeQuiet) {
  Held h;
  h.daemon->status = Status{true, 5};
  ASSERT_TRUE(h.k->adopt_daemon_kernel());
  h.daemon->status = Status{false, std::nullopt};
  (void)h.k->stop_kernel();
  // ExitProbe shows a manager that holds nothing answering true. After an explicit stop the answer
  // has to be false, or a stop that was asked for would look like a kernel that died.
  EXPECT_FALSE(h.k->kernel_exited());
}

TEST(DaemonHeld, ReconciliationAdoptsAWantedKernelAndStopsAnUnwantedOne) {
  Held h;
  h.daemon->status = Status{true, 9};
  EXPECT_FALSE(h.k->reconcile_daemon_kernel()) << "not wanted: stopped";
  EXPECT_TRUE(h.logged("发现停止后残留的 sing-box 进程，已清理"));
  EXPECT_EQ(h.daemon->recorded().back(), "stop");
  // This marker in the runtime folder is what makes a kernel wanted. The test leaves the daemon's
  // status as it was, so the marker alone turns the result from stop to adopt.
  test::write_file(h.dir / "data" / "runtime" / "kernel.desired", "1");
  EXPECT_TRUE(h.k->reconcile_daemon_kernel());
  EXPECT_TRUE(h.logged("已接管内核服务中正在运行的 sing-box"));
}

// The fake clock drives the limit: the first call queues a scan, a second call at the same moment
// queues none, 20 s later there is still none, and at 21 s the next one is queued.
TEST(DaemonHeld, ReconciliationScansAtMostEveryTwentySeconds) {
  Held h;
  h.daemon->status = Status{false, std::nullopt};
  platform::ProcessEntry stray;
  stray.pid = 55;
  stray.uid = h.table->own;
  stray.exe = (h.dir / "zephlin-core").string();
  // The executable, the uid and the configuration path all match this installation;
  // KernelLeftovers below shows that a process failing one of these is left alone.
  stray.args = {stray.exe, "run", "-c", (h.dir / "data" / "runtime" / "config.json").string()};
  h.table->add(stray);
  EXPECT_FALSE(h.k->reconcile_daemon_kernel());
  EXPECT_FALSE(h.k->reconcile_daemon_kernel());
  ASSERT_EQ(h.jobs.size(), 1u);
  h.run_jobs();
  EXPECT_EQ(h.daemon->recorded().back(), "stop") << "the daemon ends the stray kernel";
  h.clock.advance(20s);
  EXPECT_FALSE(h.k->reconcile_daemon_kernel());
  EXPECT_TRUE(h.jobs.empty()) << "exactly 20 s still waits";
  h.clock.advance(1s);
  h.daemon->status = std::nullopt;  // no answer: wake the daemon when a kernel is wanted
  h.daemon->installed = true;
  EXPECT_FALSE(h.k->reconcile_daemon_kernel());
  ASSERT_EQ(h.jobs.size(), 1u);
  h.run_jobs();
  EXPECT_EQ(h.daemon->recorded().back(), "ensure_running");
}

TEST(DaemonHeld, TheLogFollowerMirrorsTheDaemonsLogAndGivesUpOnASilentDaemon) {
  Held h;
  h.daemon->status = Status{true, 5};
  h.daemon->log_lines = {{"info", "one", "t"}, {"warn", "two", "t"}};
  // The number of the newest line, which the follower must send back in its next request so that
  // it does not receive the same two lines again.
  h.daemon->log_seq = 2;
  ASSERT_TRUE(h.k->adopt_daemon_kernel());
  EXPECT_TRUE(h.k->follow_logs_pass());
  EXPECT_TRUE(h.logged("one"));
  EXPECT_TRUE(h.logged("two"));
  EXPECT_TRUE(h.k->follow_logs_pass());
  auto calls = h.daemon->recorded();
  EXPECT_EQ(calls.back(), "logs 2") << "asks after the newest number it has";
  // A failing log request with a daemon that still answers its ping is not counted.
  h.daemon->logs_error = "timed out";
  h.daemon->alive = true;
  // Six failures are more than the four that end the following, so a count that ignored the ping
  // would show here.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(h.k->follow_logs_pass());
  // The count therefore starts at zero: three silent passes go on and the fourth returns false.
  h.daemon->alive = false;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(h.k->follow_logs_pass()) << i;
  EXPECT_FALSE(h.k->follow_logs_pass());
  EXPECT_FALSE(h.k->process_status().running) << "given up: the daemon's running kernel is no longer the one asked about";
}

TEST(DaemonHeld, AStartThroughTheDaemonForATunConfiguration) {
  Held h;
  // A start is refused when the executable is missing, even if its content is never run here.
  test::write_file(h.dir / "zephlin-core", "x");
  h.daemon->alive = true;
  // The inner braces make an object and the explicit array call wraps it, giving an inbounds list
  // with one tun entry, which is what sends the start to the daemon.
  auto tun = nlohmann::json{{"inbounds", nlohmann::json::array({{{"type", "tun"}}})}};
  auto st = h.k->start_kernel(util::JsonValue(tun));
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->pid, 4242u);
  EXPECT_EQ(h.k->process_status().pid, 4242u) << "the status is the daemon's";
  ASSERT_EQ(h.daemon->started.size(), 1u);
  EXPECT_EQ(h.daemon->started[0], tun);
  EXPECT_TRUE(h.runner->spawn_calls().empty()) << "no kernel of our own";
}

}  // namespace
}  // namespace zephlin::kernel_manager
