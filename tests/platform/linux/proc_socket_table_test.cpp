// The listening-row reader of /proc/net/tcp text, and the real table against a socket of our own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_table.hpp"

namespace zephlin::test {
namespace {

// Addresses and ports are hexadecimal: 1ED2 is 7890 and 0315 is 789. State 0A is listening, 01
// established. The first two rows share address and port, so only the state can tell inode 222
// from 111.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1ED2 00000000:0000 01 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
    "   1: 0100007F:1ED2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1\n"
    "   2: 00000000:0315 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 333 1\n";

TEST(ProcSocketTable, ListeningRowsByPort) {
  EXPECT_EQ(platform::listening_inode(kTcp, 7890), 222u);  // the established row is skipped
  EXPECT_EQ(platform::listening_inode(kTcp, 789), 333u);
  EXPECT_EQ(platform::listening_inode(kTcp, 80), std::nullopt);
}

TEST(ProcSocketTable, FindsOurOwnListener) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port zero lets the kernel choose a free one, which getsockname reads back below.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto table = platform::make_proc_socket_table();
  // The port comes back in network byte order, hence ntohs. The socket has to stay open until this
  // lookup is done, so close() comes last.
  EXPECT_EQ(table->listening_pid(ntohs(a.sin_port)), static_cast<std::uint32_t>(getpid()));
  EXPECT_FALSE(table->local_addresses().empty());
  close(fd);
}

}  // namespace
}  // namespace zephlin::test
