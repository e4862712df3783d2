// The daemon's start-up: the port range, the port file, the exit when nothing binds.
#include <gtest/gtest.h>

#include "core/kernel/daemon/daemon.hpp"
#include "core/kernel/daemon/daemon_fixture.hpp"
#include "core/kernel/daemon/server.hpp"

namespace zephlin::daemon {
namespace {

struct Exited {
  int code;
};

struct StartFixture : test::HostFixture {
  DaemonRun run(std::uint16_t free_from) {
    DaemonRun r;
    r.host = host.get();
    r.first_port = kFirstPort;
    r.last_port = kLastPort;
    r.listen = [this, free_from](std::uint16_t port) -> util::Result<std::unique_ptr<platform::LoopbackListener>> {
      tried.push_back(port);
      if (port < free_from) return util::err("Address already in use (os error 98)");
      return std::unique_ptr<platform::LoopbackListener>(std::make_unique<test::FakeLoopbackListener>(port));
    };
    r.start_watchdog = [this](DaemonState&) { ++watchdogs; };
    r.exit = [](int code) { throw Exited{code}; };
    return r;
  }
  std::vector<std::uint16_t> tried;
  int watchdogs = 0;
};

TEST(DaemonStart, TakesTheFirstFreePortOfTheRange) {
  StartFixture f;
  auto started = start_daemon(f.run(17908));
  EXPECT_EQ(started.listener->port(), 17908);
  EXPECT_EQ(f.tried.size(), 16u);
  EXPECT_EQ(test::read_file(f.runtime() / "daemon.port"), "17908");
  EXPECT_EQ(started.token, test::read_file(f.runtime() / "daemon.token"));
  EXPECT_EQ(test::mode_of(f.runtime()), 0700u);
  EXPECT_EQ(f.watchdogs, 1);
  EXPECT_EQ(f.host->logs_after(0).first.front().message, "core daemon listening on 127.0.0.1:17908");
}

TEST(DaemonStart, ExitsWithTwoWhenEveryPortIsTaken) {
  StartFixture f;
  testing::internal::CaptureStderr();
  try {
    (void)start_daemon(f.run(20000));
    ADD_FAILURE() << "did not exit";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 2);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[core-daemon] 无法绑定 127.0.0.1:17893+ 端口\n");
  EXPECT_EQ(f.tried.front(), 17893);
  EXPECT_EQ(f.tried.back(), 17908);
  EXPECT_FALSE(std::filesystem::exists(f.runtime() / "daemon.port"));
  EXPECT_EQ(f.watchdogs, 0);
}

TEST(DaemonStart, KeepsAnExistingToken) {
  StartFixture f;
  test::write_file(f.runtime() / "daemon.token", "cafecafecafecafecafecafecafecafe");
  ::chmod((f.runtime() / "daemon.token").c_str(), 0600);
  EXPECT_EQ(start_daemon(f.run(0)).token, "cafecafecafecafecafecafecafecafe");
}

}  // namespace
}  // namespace zephlin::daemon
