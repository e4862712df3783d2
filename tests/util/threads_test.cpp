#include "util/threads.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

namespace zephlin::util {
namespace {

// A refused thread comes back as an error naming it; the caller goes on. A child process, whose
// limit of processes is 0, is refused every thread (root is not held to the limit: the child of a
// root run becomes "nobody" first).
TEST(StartThread, RefusedThreadIsAnErrorNamingIt) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(3);
    auto joined = start_thread("log follower", [] {});
    auto detached = start_detached("quit watcher", [] {});
    const bool ok = !joined.ok() && joined.error().starts_with("cannot start the log follower thread") &&
                    !detached.ok() && detached.error().starts_with("cannot start the quit watcher thread");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the child could not be held to a limit of processes";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a thread started, or its error does not name it";
}


TEST(StartThread, RunsTheWorkJoinedOrDetached) {
  auto t = start_thread("worker", [] {});
  ASSERT_TRUE(t.ok()) << t.error();
  t->join();
  std::promise<int> ran;
  auto got = ran.get_future();
  ASSERT_TRUE(start_detached("worker", [&ran] { ran.set_value(7); }).ok());
  EXPECT_EQ(got.get(), 7);
}

}  // namespace
}  // namespace zephlin::util
