// The relay between a client and its remote: what one side writes goes on to the other at once.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "kernel/net.hpp"
#include "kernel_test_support.hpp"

namespace zephlin::kernel {
namespace {

using namespace testing;

// Both ends of one loopback TCP connection.
struct TcpPair {
  Fd near, far;
};

TcpPair tcp_pair() {
  uint16_t port = 0;
  auto listener = listen_tcp("127.0.0.1", 0, &port);
  EXPECT_TRUE(listener.ok());
  TcpPair p;
  p.far = Fd(connect_loopback(port));
  p.near = Fd(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  return p;
}

// Bytes written to the socket that it has not sent yet.
int unsent(int fd) {
  int n = -1;
  ::ioctl(fd, SIOCOUTQNSD, &n);
  return n;
}

// A request's first bytes must not wait in the relay's socket for more to come: a client that then
// waits for the answer (every tunnel through the mixed inbound) lost 200 ms on each connection.
TEST(Relay, SendsWhatEachSideWroteWithoutHoldingItBackForMore) {
  TcpPair client = tcp_pair(), remote = tcp_pair();
  std::atomic<uint64_t> up{0}, down{0};
  std::thread relaying([&] { relay(client.near.get(), remote.near.get(), up, down, nullptr, nullptr); });

  const std::string request = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
  ASSERT_TRUE(send_all(client.far.get(), request));
  ASSERT_TRUE(eventually([&] { return up.load() == request.size(); }));
  EXPECT_EQ(unsent(remote.near.get()), 0);
  EXPECT_EQ(recv_some(remote.far.get()), request);

  const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
  ASSERT_TRUE(send_all(remote.far.get(), answer));
  ASSERT_TRUE(eventually([&] { return down.load() == answer.size(); }));
  EXPECT_EQ(unsent(client.near.get()), 0);
  EXPECT_EQ(recv_some(client.far.get()), answer);

  ::shutdown(client.far.get(), SHUT_WR);
  ::shutdown(remote.far.get(), SHUT_WR);
  relaying.join();
}

}  // namespace
}  // namespace zephlin::kernel
