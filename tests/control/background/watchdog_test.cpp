// The watchdog's passes: the heal after a kernel death, the re-check that lets a disconnect win, and
// the re-adoption of a kernel still running under the daemon.
#include "control/background/watchdog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/kernel/connection/connection.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/state/services/app_handle.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_process_runner.hpp"
#include "support/fake_system.hpp"
#include "support/fixed_clock.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::background {
namespace {

// Keeps each event as its name, a space and the JSON payload, so a test can compare the name, the
// payload with its key order, and the number of events in one step.
struct Events final : AppHandle {
  void emit(std::string_view event, const util::OJson& payload) override {
    seen.push_back(std::string(event) + " " + payload.dump());
  }
  std::vector<std::string> seen;
};

// An application state on fakes. The members declared before st outlive it, because destruction
// runs in reverse order; st must stay last, as its services point at the log and the sleeper
// without owning them.
struct Watched {
  Watched() {
    AppServices s = test::test_services(dir / "data", &log);
    s.runner = std::make_shared<test::FakeProcessRunner>();
    s.processes = std::make_shared<test::FakeProcessTable>();
    s.proxy = proxy;
    s.dns = dns;
    s.daemon = daemon;
    // The sleeper is a plain member, so it is handed over in a pointer that does not delete it.
    s.sleeper = test::unowned(sleeper);
    s.kernel_path = dir / "zephlin-core";
    s.clock = clock;
    // The services are moved in, so the fakes have to be set before this line; afterwards tests
    // steer them through the members that share them.
    st = std::make_unique<AppState>(std::move(s));
  }
  // Looks for the whole message in a snapshot of the kernel's log; a part of a message does not
  // count.
  bool logged(const std::string& m) {
    for (const auto& e : st->kernel->log_snapshot())
      if (e.message == m) return true;
    return false;
  }
  test::TempDir dir;
  test::RecordingLogger log;
  // Noon UTC on 1 January 2024, in milliseconds.
  std::shared_ptr<test::FixedClock> clock = std::make_shared<test::FixedClock>(test::FixedClock::at_ms(1'704'110'400'000));
  std::shared_ptr<test::FakeSystemProxy> proxy = std::make_shared<test::FakeSystemProxy>();
  std::shared_ptr<test::FakeDnsSwitch> dns = std::make_shared<test::FakeDnsSwitch>();
  std::shared_ptr<test::FakeDaemon> daemon = std::make_shared<test::FakeDaemon>();
  test::FakeSleeper sleeper;
  Events events;
  std::unique_ptr<AppState> st;
};

TEST(KernelWatchdogPass, HealsAfterAKernelDeathRestoringOnlyWhatItChanged) {
  Watched w;
  const util::Json found = w.proxy->current();
  // The proxy is changed through the program's own switch rather than on the fake, so that there
  // is a change of its own to undo.
  ASSERT_TRUE(w.st->connection->system->apply_system_proxy("127.0.0.1", 7890).ok());
  // Without a real change here, the later comparison with the first reading would prove nothing.
  ASSERT_NE(w.proxy->current(), found);
  (void)w.st->settings_store->update_json(util::Json{{"dnsService", "eth0"}});
  w.st->set_connection_state(ConnectionState::connected);
  KernelWatchdog dog(*w.st, &w.events, w.sleeper);
  dog.pass();  // no kernel of ours is held: it is gone
  // One wait of 800 ms stands between finding the kernel gone and healing; it is the time in which
  // a disconnect can still step in.
  EXPECT_EQ(w.sleeper.waits(), std::vector<long long>{800});
  EXPECT_EQ(w.st->connection_state(), ConnectionState::disconnected);
  EXPECT_EQ(w.st->last_error(), std::optional<std::string>("sing-box 进程意外退出"));
  EXPECT_EQ(w.proxy->current(), found) << "the proxy the program changed is put back";
  // The stored dnsService names an interface but no switch was made, and the setting alone must
  // not lead to a restore.
  EXPECT_TRUE(w.dns->calls().empty()) << "the DNS the program never changed is left alone";
  auto heal = w.st->self_heal_records();
  ASSERT_EQ(heal.size(), 1u);
  EXPECT_EQ(heal[0].reason, "kernel-exit");
  EXPECT_EQ(heal[0].path, "watchdog");
  EXPECT_TRUE(w.logged("sing-box 进程意外退出，已自动恢复系统代理"));
  EXPECT_EQ(w.events.seen,
            std::vector<std::string>{R"(zephlin://connection {"connected":false,"reason":"kernel-exit"})"});
}

// A failed restore does not hold up the heal: the state still ends as disconnected, and the reason
// given by the proxy goes to the kernel's log and to the service logger.
TEST(KernelWatchdogPass, AProxyThatCannotBePutBackIsSaidInBothLogs) {
  Watched w;
  ASSERT_TRUE(w.st->connection->system->apply_system_proxy("127.0.0.1", 7890).ok());
  w.st->set_connection_state(ConnectionState::connected);
  w.proxy->fail_restore = "dconf gone";
  KernelWatchdog dog(*w.st, &w.events, w.sleeper);
  dog.pass();
  EXPECT_EQ(w.st->connection_state(), ConnectionState::disconnected);
  EXPECT_TRUE(w.logged("系统代理未能恢复: dconf gone")) << "where the user reads the kernel's log";
  bool warned = false;
  for (const auto& l : w.log.lines) warned = warned || l.message == "系统代理未能恢复: dconf gone";
  EXPECT_TRUE(warned);
}

TEST(KernelWatchdogPass, ADisconnectDuringTheRecheckWins) {
  Watched w;
  w.st->set_connection_state(ConnectionState::connected);
  // The hook runs inside the watchdog's wait, which puts the change of state exactly between its
  // two checks.
  w.sleeper.on_sleep = [&](long long) { w.st->set_connection_state(ConnectionState::disconnecting); };
  KernelWatchdog dog(*w.st, &w.events, w.sleeper);
  dog.pass();
  // The second check finds a state other than connected, so the pass stops without overwriting it,
  // recording a heal or sending an event.
  EXPECT_EQ(w.st->connection_state(), ConnectionState::disconnecting);
  EXPECT_TRUE(w.st->self_heal_records().empty());
  EXPECT_TRUE(w.events.seen.empty());
  dog.pass();  // while disconnecting nothing is probed
  // The one wait is that of the first pass; the second added none.
  EXPECT_EQ(w.sleeper.waits().size(), 1u);
}

TEST(KernelWatchdogPass, ReadoptsAWantedDaemonKernel) {
  Watched w;
  KernelWatchdog dog(*w.st, &w.events, w.sleeper);
  // No kernel runs under the daemon yet, and the marker file is absent, so the first pass leaves
  // the state alone.
  w.daemon->status = kernel_manager::Daemon::Status{false, std::nullopt};
  dog.pass();
  EXPECT_EQ(w.st->connection_state(), ConnectionState::disconnected);
  // The marker says that a kernel is wanted; together with a daemon reporting one under pid 77 it
  // leads to the adoption.
  test::write_file(w.dir / "data" / "runtime" / "kernel.desired", "1");
  w.daemon->status = kernel_manager::Daemon::Status{true, 77};
  // An error from before, to show that adopting the kernel clears it.
  w.st->set_last_error(std::string("old"));
  dog.pass();
  EXPECT_EQ(w.st->connection_state(), ConnectionState::connected);
  EXPECT_EQ(w.st->last_error(), std::nullopt);
  EXPECT_TRUE(w.logged("检测到守护进程中的内核仍在运行，已恢复连接状态"));
  // Nothing was repaired, so an adoption leaves no heal record, though it does send an event.
  EXPECT_TRUE(w.st->self_heal_records().empty());
  EXPECT_EQ(w.events.seen,
            std::vector<std::string>{R"(zephlin://connection {"connected":true,"reason":"kernel-readopt"})"});
}

}  // namespace
}  // namespace zephlin::background
