/*
 * Opens real loopback listeners and talks to them with plain sockets from the same process, to pin
 * down how binding, accepting and reading behave. A listener made on port 0 reports the port it
 * got, a raw client connects there, and the accepted stream is then read or written. The tests
 * lean on timing: one total allowance for a connection, a poll that returns at once, and an accept
 * that blocks.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/linux/tcp_loopback.hpp"

namespace zephlin::platform {
namespace {
using namespace std::chrono_literals;

// Takes the port in host byte order. A failed connect is recorded but does not stop the test, and
// the descriptor is the caller's to close.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(TcpLoopback, APortInUseDoesNotBindTwice) {
  auto first = listen_loopback(0);
  ASSERT_TRUE(first.ok()) << first.error();
  // Port 0 lets the system pick a free port, so the clash has to be made with the number the first
  // listener reports.
  auto second = listen_loopback((*first)->port());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("os error"), std::string::npos);
}

TEST(TcpLoopback, AClientThatDripsBytesIsCutOffWhenTheConnectionsTimeIsUp) {
  auto l = listen_loopback(0);
  ASSERT_TRUE(l.ok());
  int fd = connect_to((*l)->port());
  std::atomic<bool> done{false};
  // The client sends a byte about every 50 ms until told to stop. MSG_NOSIGNAL turns a write to a
  // closed connection into an error instead of a SIGPIPE that would end the test program.
  std::thread drip([&] {
    while (!done.load()) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto conn = (*l)->accept(400ms);
  ASSERT_TRUE(conn);
  char buf[16];
  long total = 0, n = 0;
  // Each byte arrives well within the time of one read; only the connection's whole time ends it.
  while ((n = conn->read(buf, 1)) > 0) total += n;
  done.store(true);
  drip.join();
  ::close(fd);
  EXPECT_EQ(n, -1);
  EXPECT_GT(total, 0);
  // At one byte per 50 ms, 400 ms allows about 8 bytes; 100 is a loose bound for slow machines.
  EXPECT_LT(total, 100);
}

TEST(TcpLoopback, APollForAConnectionNeverWaits) {
  auto l = listen_loopback(0);
  ASSERT_TRUE(l.ok()) << l.error();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ((*l)->poll_accept(1s), nullptr) << "nobody is waiting";
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  int fd = connect_to((*l)->port());
  ASSERT_EQ(::send(fd, "GET /\n", 6, MSG_NOSIGNAL), 6);
  std::unique_ptr<ByteStream> conn;
  // The connection is queued once connect returns.
  conn = (*l)->poll_accept(1s);
  ASSERT_TRUE(conn);
  char buf[16];
  EXPECT_EQ(conn->read(buf, sizeof buf), 6);
  EXPECT_TRUE(conn->write_all("ok"));
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 2);
  ::close(fd);
  // A blocking accept still waits for the next one.
  std::thread late([port = (*l)->port()] {
    std::this_thread::sleep_for(100ms);
    ::close(connect_to(port));
  });
  EXPECT_TRUE((*l)->accept(1s));
  late.join();
}

}  // namespace
}  // namespace zephlin::platform
