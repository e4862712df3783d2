// The daemon's start-up: its folders, a fresh token, its socket, the exit when that cannot be bound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/kernel/daemon/daemon.hpp"
#include "core/kernel/daemon/daemon_fixture.hpp"
#include "core/kernel/daemon/server.hpp"

namespace zephlin::daemon {
namespace {

// Start-up runs here with the listen, watchdog and exit hooks of DaemonRun replaced, so a test
// sees what start_daemon tried without a real socket and without ending the process. The exit hook
// throws this type, which carries the code out of start_daemon to the test's catch.
struct Exited {
  int code;
};

struct StartFixture : test::HostFixture {
  DaemonRun run(std::optional<std::string> refused = std::nullopt) {
    DaemonRun r;
    // The run borrows the host, and two of the hooks capture this, so the fixture has to outlive
    // the run.
    r.host = host.get();
    r.listen = [this, refused](const std::filesystem::path& socket) -> util::Result<std::unique_ptr<platform::StreamListener>> {
      // Noted before the answer is chosen: a refused bind leaves its path here too, and an empty
      // list means listen was not called.
      tried.push_back(socket);
      if (refused) return util::err(*refused);
      return std::unique_ptr<platform::StreamListener>(std::make_unique<test::FakeLoopbackListener>());
    };
    r.start_watchdog = [this](DaemonState&) { ++watchdogs; };
    r.exit = [](int code) { throw Exited{code}; };
    return r;
  }
  std::vector<std::filesystem::path> tried;
  int watchdogs = 0;
};

TEST(DaemonStart, ListensOnItsSocketWithAFreshTokenInAnOwnerOnlyFolder) {
  StartFixture f;
  // What an earlier daemon that was killed left: an open folder, its token, the port file of old.
  std::filesystem::create_directories(f.runtime());
  ::chmod(f.runtime().c_str(), 0755);
  // As long as a new token and with the right mode, so the comparison of the text below is what
  // shows it was replaced.
  test::write_file(f.runtime() / "daemon.token", "cafecafecafecafecafecafecafecafe");
  ::chmod((f.runtime() / "daemon.token").c_str(), 0600);
  test::write_file(f.runtime() / "daemon.port", "17893");
  auto started = start_daemon(f.run());
  ASSERT_TRUE(started.listener);
  EXPECT_EQ(f.tried, (std::vector<std::filesystem::path>{f.runtime() / "daemon.sock"}));
  EXPECT_NE(started.token, "cafecafecafecafecafecafecafecafe") << "a token is never reused";
  EXPECT_EQ(started.token.size(), 32u);
  // Compared whole: the file holds exactly the token start_daemon returned, with no newline after
  // it.
  EXPECT_EQ(started.token, test::read_file(f.runtime() / "daemon.token"));
  EXPECT_EQ(test::mode_of(f.runtime() / "daemon.token"), 0600u);
  EXPECT_EQ(test::mode_of(f.runtime()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(f.runtime() / "daemon.port"));
  EXPECT_EQ(f.watchdogs, 1);
  EXPECT_EQ(f.host->logs_after(0).first.front().message,
            "core daemon listening on " + (f.runtime() / "daemon.sock").string());
}

TEST(DaemonStart, ExitsWithTwoWhenTheSocketCannotBeBound) {
  StartFixture f;
  testing::internal::CaptureStderr();
  try {
    (void)start_daemon(f.run("Address already in use"));
    // Reached if start_daemon returns. It records the failure without throwing, so the capture of
    // stderr is still ended below.
    ADD_FAILURE() << "did not exit";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 2);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[core-daemon] 无法监听 " + (f.runtime() / "daemon.sock").string() + ": Address already in use\n");
  // The watchdog must not start before the bind has worked.
  EXPECT_EQ(f.watchdogs, 0);
}

TEST(DaemonStart, APlantedRuntimeLinkIsNotFollowed) {
  StartFixture f;
  // Only the parent is made, so that the link can take the runtime folder's own name.
  std::filesystem::create_directories(f.dir / "data");
  std::filesystem::create_directories(f.dir / "target");
  std::filesystem::create_directory_symlink(f.dir / "target", f.runtime());
  testing::internal::CaptureStderr();
  try {
    (void)start_daemon(f.run());
    ADD_FAILURE() << "did not exit";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 2);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[core-daemon] 运行目录是链接或不属于内核服务的用户，拒绝使用: " + f.runtime().string() + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(f.dir / "target")) << "no token, socket or kernel file through the link";
  // The folder is checked before listen is called.
  EXPECT_TRUE(f.tried.empty());
}

TEST(DaemonStart, AFolderOfAnotherUserIsRefused) {
  test::TempDir dir;
  // As root, a folder given to another uid; otherwise "/", which is root's.
  std::filesystem::path theirs = "/";
  // Giving a file to another uid needs root, hence the two ways to get a foreign folder.
  if (::geteuid() == 0) {
    theirs = dir / "theirs";
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  auto st = check_own_folders(theirs);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "数据目录不属于内核服务的用户，拒绝使用: " + theirs.string());
  // A missing folder is no refusal: it is made, with an owner-only runtime folder inside.
  EXPECT_TRUE(check_own_folders(dir / "fresh").ok());
  EXPECT_EQ(test::mode_of(dir / "fresh" / "runtime"), 0700u);
}

}  // namespace
}  // namespace zephlin::daemon
