// The single-instance guard on its Unix socket: the first launch listens, a later one hands over.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/linux/unix_socket_instance.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::platform {
namespace {

// The callback may run on another thread than the test, so the counter is changed and read under
// the mutex.
TEST(UnixSocketInstance, ALaterLaunchHandsOverToTheFirst) {
  test::TempDir dir;
  auto path = dir.path() / "z.sock";
  std::mutex m;
  std::condition_variable cv;
  int seen = 0;
  UnixSocketInstance first(path);
  auto a = first.acquire([&] {
    std::lock_guard<std::mutex> g(m);
    ++seen;
    cv.notify_all();
  });
  ASSERT_TRUE(a.ok()) << a.error();
  // True means this instance became the first; false, as for the later ones below, means the
  // launch was handed over.
  EXPECT_TRUE(*a);
  // Two later launches, one after the other, show that the first keeps listening after it has
  // served one.
  for (int i = 0; i < 2; ++i) {
    UnixSocketInstance later(path);
    auto b = later.acquire([] { ADD_FAILURE() << "a later launch never listens"; });
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_FALSE(*b);
  }
  std::unique_lock<std::mutex> g(m);
  // The predicate also covers calls that came before this wait began, so no notification can be
  // missed.
  EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return seen == 2; }));
}

// Closing a bound Unix socket leaves its file on disk, so the path exists although a connect to it
// would be refused. The guard has to tell this from a living first instance.
TEST(UnixSocketInstance, ASocketLeftByAnEndedRunIsTakenOver) {
  test::TempDir dir;
  auto path = dir.path() / "z.sock";
  {
    // A bound socket nobody listens on any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  UnixSocketInstance guard(path);
  auto r = guard.acquire([] {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
}

// A Unix socket address holds 108 bytes of path on Linux, so 200 characters cannot fit.
TEST(UnixSocketInstance, APathTooLongIsAnError) {
  UnixSocketInstance guard(std::string(200, 'x'));
  EXPECT_FALSE(guard.acquire([] {}).ok());
}

}  // namespace
}  // namespace zephlin::platform
