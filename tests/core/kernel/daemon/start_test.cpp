// The daemon's start-up: the port range, the port file, the exit when nothing binds.
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(DaemonStart, APlantedRuntimeLinkIsNotFollowed) {
  StartFixture f;
  std::filesystem::create_directories(f.dir / "data");
  std::filesystem::create_directories(f.dir / "target");
  std::filesystem::create_directory_symlink(f.dir / "target", f.runtime());
  testing::internal::CaptureStderr();
  try {
    (void)start_daemon(f.run(0));
    ADD_FAILURE() << "did not exit";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 2);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[core-daemon] 运行目录是链接或不属于内核服务的用户，拒绝使用: " + f.runtime().string() + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(f.dir / "target")) << "no token, port file or kernel file through the link";
  EXPECT_TRUE(f.tried.empty());
}

TEST(DaemonStart, AFolderOfAnotherUserIsRefused) {
  test::TempDir dir;
  // As root, a folder given to another uid; otherwise "/", which is root's.
  std::filesystem::path theirs = "/";
  if (::geteuid() == 0) {
    theirs = dir / "theirs";
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  auto st = check_own_folders(theirs);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "数据目录不属于内核服务的用户，拒绝使用: " + theirs.string());
  EXPECT_TRUE(check_own_folders(dir / "fresh").ok());
  EXPECT_EQ(test::mode_of(dir / "fresh" / "runtime"), 0700u);
}

}  // namespace
}  // namespace zephlin::daemon
