// The daemon's watchdog on the injected clock, adoption at daemon start, and the token file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "core/kernel/daemon/daemon.hpp"
#include "core/kernel/daemon/daemon_fixture.hpp"
#include "core/kernel/daemon/watchdog.hpp"

namespace zephlin::daemon {
namespace {
using namespace std::chrono_literals;

// The watchdog has no thread here: a test sets the clock, calls pass() and looks at the children
// the fake runner spawned, the host's health or its log. With the wish and a configuration in
// place, the first pass starts a kernel; the tests then end it, silence its API or take the wish
// away. The adoption, log and token tests further down use no watchdog.
struct WatchdogFixture : test::HostFixture {
  WatchdogFixture() {
    test::write_file(runtime() / "kernel.desired", "1");
    // No controller is named, so the watchdog has no API to probe unless a test writes another
    // configuration.
    test::write_file(runtime() / "config.json", R"({"log":{"level":"info"}})");
  }
  // Looks for the exact message in all lines the ring still holds.
  bool logged(const std::string& message) {
    for (const auto& l : host->logs_after(0).first)
      if (l.message == message) return true;
    return false;
  }
};

// Passes every tick from the clock's now, each kernel exiting at once, until the daemon reports
// "failed": the seconds that took, none within `limit`. From a fresh count the eighth attempt in a
// row fails it, after back-offs of 2, 4, 8, 16, 32, 60 and 60 s: 182 s.
std::optional<long long> seconds_until_failed(WatchdogFixture& f, Watchdog& w, int limit = 600) {
  // Replaces the spawn hook for good: kernels started later in the same test exit at once as well.
  f.runner->on_spawn([](test::FakeChild& c) { c.exit({1, 0}); });
  const auto from = f.clock.now();
  for (int s = 0; s <= limit; s += 2) {
    f.clock.set(from + std::chrono::seconds(s));
    w.pass();
    // Read after the pass, so the result is the time of the attempt that failed it. Counted from a
    // first attempt at 0, the others come at 2, 6, 14, 30, 62, 122 and 182.
    if (f.host->health().state == "failed") return s;
  }
  return std::nullopt;
}

TEST(DaemonWatchdog, BacksOffBetweenRestartsAndKeepsTryingWhileTheKernelIsWanted) {
  WatchdogFixture f;
  Watchdog w(*f.host);
  const auto t0 = f.clock.now();
  std::vector<long long> attempts;  // seconds after the start
  // Ticks of 2 s up to 250 s. The ninth attempt is at 242, the tenth would be due at 302.
  for (int tick = 0; tick <= 125; ++tick) {
    f.clock.set(t0 + std::chrono::seconds(2 * tick));
    std::size_t before = f.runner->children().size();
    w.pass();
    if (f.runner->children().size() > before) {
      attempts.push_back(2 * tick);
      // It dies after the pass, so the pass still saw it running and logged a recovery. The next
      // test ends the child during the spawn, and there that line must be missing.
      f.runner->last_child()->exit({1, 0});  // dies at once
    }
  }
  // The back-off doubles up to 60 s and stays there.
  EXPECT_EQ(attempts, (std::vector<long long>{0, 2, 6, 14, 30, 62, 122, 182, 242}));
  EXPECT_TRUE(f.logged("内核异常退出，已自动恢复 pid=40000"));
  // Only a disconnect ends a connection: the wish stays, and so does the hold it keeps.
  EXPECT_TRUE(std::filesystem::exists(f.runtime() / "kernel.desired"));
  // At 250 s the kernel of 242 is dead and its 60 s are still running.
  EXPECT_EQ(f.host->health().state, "restarting");
}

TEST(DaemonWatchdog, AKernelThatExitsAtOnceIsReportedFailedWithItsReason) {
  WatchdogFixture f;
  f.runner->on_spawn([](test::FakeChild& c) {
    c.emit_stderr("FATAL[0000] start service: start inbound/mixed[mixed-in]: listen tcp 127.0.0.1:7890: bind: address already in use");
    c.exit({1, 0});
  });
  Watchdog w(*f.host);
  const auto t0 = f.clock.now();
  // Up to 240 s, which takes in the eighth attempt at 182 and ends before the next one.
  for (int tick = 0; tick <= 120; ++tick) {
    f.clock.set(t0 + std::chrono::seconds(2 * tick));
    w.pass();
  }
  EXPECT_EQ(f.host->health().state, "failed");
  // The kernel's own last words on stderr are carried into the health report, so the user learns
  // why it failed.
  EXPECT_NE(f.host->health().error.find("address already in use"), std::string::npos) << f.host->health().error;
  EXPECT_FALSE(f.logged("内核异常退出，已自动恢复 pid=40000")) << "a kernel that never stayed up was not recovered";
  EXPECT_TRUE(std::filesystem::exists(f.runtime() / "kernel.desired"));
}

TEST(DaemonWatchdog, AWishRemovedBehindTheDaemonsBackEndsTheKernel) {
  WatchdogFixture f;
  Watchdog w(*f.host);
  w.pass();
  ASSERT_TRUE(f.host->kernel_status().running);
  // Removed on disk, not through the host: the watchdog has to look at the file on each pass and
  // not trust an earlier answer.
  std::filesystem::remove(f.runtime() / "kernel.desired");
  w.pass();
  EXPECT_FALSE(f.host->kernel_status().running);
  EXPECT_EQ(f.host->health().state, "stopped");
}

TEST(DaemonWatchdog, AKernelThatStaysUpClearsTheCount) {
  WatchdogFixture f;
  Watchdog w(*f.host);
  const auto t0 = f.clock.now();
  w.pass();
  f.runner->last_child()->exit({1, 0});
  f.clock.set(t0 + 2s);
  w.pass();  // second attempt; this one stays up
  ASSERT_EQ(f.runner->children().size(), 2u);
  f.http->set_handler([](const platform::HttpRequest&) {
    platform::HttpResult r;
    r.response.status = 200;
    return r;
  });
  // The second kernel has been up for 48 s. This pass has to see it running, because the count is
  // cleared by a pass and not by time alone.
  f.clock.set(t0 + 50s);
  w.pass();
  f.runner->last_child()->exit({1, 0});
  f.clock.set(t0 + 52s);
  w.pass();
  EXPECT_EQ(f.runner->children().size(), 3u) << "the next attempt comes at once";
  // Count and back-off start again from this attempt: seven more fail it, the first 2 s on.
  f.runner->last_child()->exit({1, 0});
  // This is the proof of the reset, as the attempt at 52 s would be due either way. Counted as the
  // first, it leaves 2, 4, 8, 16, 32, 60 and 60 s; counted as the third, it would leave 8, 16, 32,
  // 60 and 60 s and fail after 176.
  EXPECT_EQ(seconds_until_failed(f, w), 182);
}

TEST(DaemonWatchdog, AHungApiIsStoppedOnTheThirdSilentProbeAfterTheGrace) {
  WatchdogFixture f;
  test::write_file(f.runtime() / "config.json",
                   R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9"}}})");
  Watchdog w(*f.host);
  const auto t0 = f.clock.now();
  w.pass();
  // Kept, because last_child() means the second kernel after the restart.
  auto child = f.runner->last_child();
  f.http->set_handler([](const platform::HttpRequest&) {
    platform::HttpResult r;
    r.error = platform::HttpError{platform::HttpErrorKind::timeout, "timed out", ""};
    return r;
  });
  for (int s : {2, 4, 12}) {  // seen running from 2 s on: 10 s of grace before the first probe
    f.clock.set(t0 + std::chrono::seconds(s));
    w.pass();
  }
  // At 12 s exactly 10 s have passed since the kernel was first seen, and that still belongs to
  // the grace.
  EXPECT_EQ(f.http->request_count(), 0u);
  // Silent probes one and two; the one at 18 s is the third.
  for (int s : {14, 16}) {
    f.clock.set(t0 + std::chrono::seconds(s));
    w.pass();
  }
  EXPECT_TRUE(child->running());
  f.clock.set(t0 + 18s);
  w.pass();
  EXPECT_TRUE(f.logged("内核 Clash API 连续 3 次无响应，按卡死处理并重启"));
  EXPECT_FALSE(child->running());
  // Ending a hung kernel keeps the wish, otherwise the pass at 20 s would have no reason to start
  // another.
  EXPECT_EQ(test::read_file(f.runtime() / "kernel.desired"), "1");
  f.clock.set(t0 + 20s);
  w.pass();
  EXPECT_EQ(f.runner->children().size(), 2u) << "restarted on a later tick";
}

TEST(DaemonWatchdog, NoControllerMeansNeverHung) {
  WatchdogFixture f;
  Watchdog w(*f.host);
  const auto t0 = f.clock.now();
  w.pass();
  // More than twice the 18 s in which the test above gave up on a silent API.
  for (int s = 2; s <= 40; s += 2) {
    f.clock.set(t0 + std::chrono::seconds(s));
    w.pass();
  }
  EXPECT_EQ(f.http->request_count(), 0u);
  EXPECT_TRUE(f.runner->last_child()->running());
}

TEST(DaemonWatchdog, ARestartDoesNotUndoAStopThatCameFirst) {
  WatchdogFixture f;
  std::filesystem::remove(f.runtime() / "kernel.desired");
  // An empty result means that no start was tried, which the caller can tell from a start that
  // failed.
  EXPECT_FALSE(f.host->restart_if_desired(nlohmann::json::object()).has_value());
  EXPECT_TRUE(f.runner->spawn_calls().empty());
  // And the desired marker gone while backing off: no attempt, counters reset.
  test::write_file(f.runtime() / "kernel.desired", "1");
  Watchdog w(*f.host);
  w.pass();
  f.runner->last_child()->exit({1, 0});
  std::filesystem::remove(f.runtime() / "kernel.desired");
  // Well past the first back-off of 2 s, so a missing attempt is due to the missing wish and not
  // to the wait.
  f.clock.advance(10s);
  w.pass();
  EXPECT_EQ(f.runner->children().size(), 1u);
  test::write_file(f.runtime() / "kernel.desired", "1");
  // Had the earlier attempt still counted, the first one here would be the second and the rest
  // would take 4, 8, 16, 32, 60 and 60 s, or 180.
  EXPECT_EQ(seconds_until_failed(f, w), 182) << "a fresh count";
}

TEST(DaemonWatchdog, MissingConfigurationCountsAsAnAttempt) {
  WatchdogFixture f;
  std::filesystem::remove(f.runtime() / "config.json");
  Watchdog w(*f.host);
  // The same time as with kernels that exit at once, though nothing is spawned: a failed start
  // backs off by the same steps.
  EXPECT_EQ(seconds_until_failed(f, w), 182);
  EXPECT_TRUE(f.logged("内核期望运行但 runtime/config.json 缺失"));
  EXPECT_TRUE(f.runner->spawn_calls().empty());
}

// A process of `exe`, run for `data`'s configuration (none given: another data folder's).
platform::ProcessEntry entry(int pid, std::string exe, uid_t uid = 1000, std::filesystem::path data = {}) {
  platform::ProcessEntry e;
  e.pid = pid;
  e.uid = uid;
  e.exe = std::move(exe);
  // Built from e.exe, since exe has been moved from. The path after "-c" is what ties a kernel to
  // its data folder.
  e.args = {e.exe, "run", "-c", ((data.empty() ? std::filesystem::path("/elsewhere") : data) / "runtime" / "config.json").string()};
  return e;
}

TEST(DaemonAdoption, AtStart) {
  {
    test::HostFixture f;  // kernel.pid names a live kernel of ours
    f.table->add(entry(77, f.kernel.string(), 1000, f.dir / "data"));
    test::write_file(f.runtime() / "kernel.desired", "1");
    // The newline must not keep the id from being read.
    test::write_file(f.runtime() / "kernel.pid", "77\n");
    f.host->adopt_orphan();
    EXPECT_EQ(f.host->kernel_status().pid, 77u);
    EXPECT_EQ(f.host->logs_after(0).first.back().message, "收养仍在运行的内核 pid=77");
  }
  {
    test::HostFixture f;  // a reused id of another program; the scan finds ours
    f.table->add(entry(77, "/usr/bin/other"));
    // Each of the next two differs from 91 in one point, the owner or the configuration, so each
    // check is tested by itself.
    f.table->add(entry(90, f.kernel.string(), 2000, f.dir / "data"));  // another user's: never ours
    f.table->add(entry(89, f.kernel.string()));  // another data folder's: never ours
    f.table->add(entry(91, f.kernel.string(), 1000, f.dir / "data"));
    test::write_file(f.runtime() / "kernel.desired", "1");
    test::write_file(f.runtime() / "kernel.pid", "+77");
    f.host->adopt_orphan();
    EXPECT_EQ(f.host->kernel_status().pid, 91u);
    // The file is rewritten with the adopted id, so that a later daemon finds this kernel without
    // a scan.
    EXPECT_EQ(test::read_file(f.runtime() / "kernel.pid"), "91");
    EXPECT_EQ(f.host->logs_after(0).first.back().message, "收养孤儿内核 pid=91（进程扫描）");
    f.host->stop_all();
    EXPECT_EQ(f.table->signals().front(), (std::pair<int, int>{91, SIGTERM}));
    // rfind from position 0 tests for a prefix; what follows in the message is left open.
    EXPECT_EQ(f.host->logs_after(0).first.back().message.rfind("sing-box stopped (adopted pid=91)", 0), 0u);
    // Goes through all signals, not just the first, so a later and harder one to the wrong process
    // would show as well.
    for (auto [pid, sig] : f.table->signals()) {
      EXPECT_NE(pid, 90) << "another user's process is never signalled";
      EXPECT_NE(pid, 89) << "another data folder's kernel is never signalled";
    }
  }
  {
    test::HostFixture f;  // nothing wanted: the kernel an earlier daemon left ends instead
    f.table->add(entry(77, f.kernel.string(), 1000, f.dir / "data"));
    test::write_file(f.runtime() / "kernel.pid", "77");
    // Without the wish the same call ends the kernel it finds and removes kernel.pid.
    f.host->adopt_orphan();
    EXPECT_FALSE(f.host->kernel_status().running);
    EXPECT_EQ(f.table->signals().front(), (std::pair<int, int>{77, SIGTERM}));
    EXPECT_FALSE(std::filesystem::exists(f.runtime() / "kernel.pid"));
  }
  {
    test::HostFixture f;  // nothing to adopt
    f.table->add(entry(77, "/usr/bin/other"));
    f.table->add(entry(78, f.kernel.string()));  // another data folder's kernel, kernel.pid or not
    // Names a kernel of the same program, so the configuration path has to be checked for the id
    // in the file too, not just in the scan.
    test::write_file(f.runtime() / "kernel.pid", "78");
    f.host->adopt_orphan();
    EXPECT_FALSE(f.host->kernel_status().running);
    EXPECT_FALSE(std::filesystem::exists(f.runtime() / "kernel.pid"));
  }
}

TEST(DaemonLog, TheRingKeepsTheNewestThousand) {
  test::HostFixture f;
  for (int i = 1; i <= 1001; ++i) f.host->log("info", std::to_string(i));
  // The second value is the number of the newest line. Numbers start at 1 and go on when old lines
  // drop out, so after 1001 lines the oldest one kept is 2.
  auto [lines, seq] = f.host->logs_after(0);
  EXPECT_EQ(seq, 1001u);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front().seq, 2u);
  EXPECT_EQ(lines.back().message, "1001");
}

TEST(DaemonLog, KernelOutputLinesLoseTheirColoursAndKeepTheirLevel) {
  test::HostFixture f;
  test::write_file(f.runtime() / "kernel.desired", "1");
  ASSERT_TRUE(f.host->start_kernel(nlohmann::json::object()).ok());
  auto child = f.runner->last_child();
  child->emit_stdout("\x1b[36mINFO\x1b[0m[0000] started");
  child->emit_stderr("plain complaint");
  auto lines = f.host->logs_after(0).first;
  ASSERT_GE(lines.size(), 2u);
  // Counted from the end, since the start of the kernel may have logged lines of its own before
  // these two.
  EXPECT_EQ(lines[lines.size() - 2].message, "INFO[0000] started");
  EXPECT_EQ(lines[lines.size() - 2].level, "info");
  // A line from stderr that names no level is taken as an error.
  EXPECT_EQ(lines.back().level, "error");
}

TEST(DaemonToken, NewAtEveryStartOwnerOnlyAndNeverWrittenThroughAPlantedFile) {
  test::TempDir dir;
  auto path = dir / "runtime" / "daemon.token";
  // The runtime folder does not exist yet; new_token makes it.
  auto t = new_token(dir.path());
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->size(), 32u);
  EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
  // A UUID without its dashes has 32 digits, and after the first groups of 8 and 4 the version
  // digit is at index 12.
  EXPECT_EQ((*t)[12], '4') << "a version 4 UUID";
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_EQ(read_token(dir.path()), *t);
  auto next = new_token(dir.path());
  ASSERT_TRUE(next.ok());
  EXPECT_NE(*next, *t) << "never the old one again";
  EXPECT_EQ(read_token(dir.path()), *next);

  // Readers take only a file of ours no one else can read, never through a link.
  test::write_file(path, "  \n");
  ::chmod(path.c_str(), 0600);
  // Owner and mode are right here, so the blank content alone is the reason.
  EXPECT_FALSE(read_token(dir.path())) << "blank";
  test::write_file(path, *next);
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(read_token(dir.path())) << "readable by others";
  std::filesystem::remove(path);
  // Ours and owner-only, so read_token would take it if it followed the link.
  test::write_file(dir / "planted", "cafe");
  ::chmod((dir / "planted").c_str(), 0600);
  std::filesystem::create_symlink(dir / "planted", path);
  EXPECT_FALSE(read_token(dir.path())) << "a link";
  auto replaced = new_token(dir.path());
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(test::read_file(dir / "planted"), "cafe") << "the link is replaced, not written through";
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  // Root could read the file whoever owns it, so the refusal has to come from a check of the owner
  // and not from a failed open.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
    EXPECT_FALSE(read_token(dir.path())) << "another owner";
  }
}

}  // namespace
}  // namespace zephlin::daemon
