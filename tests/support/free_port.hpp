#pragma once
// A loopback TCP port for settings that need one before anything listens (a kernel's inbound, its
// API). A port the system hands out for binding port 0 lies in its ephemeral range, where the
// outgoing connections of tests running beside this one are given theirs: one of them can take it
// before the kernel listens. The ports here lie below that range, and each is claimed for the life of
// the process by a locked file, so no two test processes are handed the same one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace zephlin::test {

namespace free_port_detail {

inline bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::uint16_t system_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline int ephemeral_low() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  return low;
}

}  // namespace free_port_detail

inline std::uint16_t free_port() {
  using namespace free_port_detail;
  static std::mutex mu;
  std::lock_guard lock(mu);
  constexpr int kFirst = 10000;
  const int end = ephemeral_low();
  const std::string dir = "/tmp/zephlin-test-ports-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  if (end - kFirst < 1000) return system_port();
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const int span = end - kFirst;
  const int start = static_cast<int>(pick() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % span);
    const std::string claim = dir + "/" + std::to_string(port);
    int fd = ::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return system_port();
    // Held until the process ends: the lock goes with it, whatever way it ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (bindable(port)) return port;
    ::close(fd);
  }
  return system_port();
}

}  // namespace zephlin::test
