/*
 * Each constructor binds a loopback socket and starts one thread that polls, receives and runs the
 * test's script. The destructor sets the stop flag, joins the thread and only then closes the
 * socket the thread was using. Clients are served one after another, so a TCP script that blocks
 * holds up later connections and the destructor as well.
 */
#include "support/scripted_socket_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zephlin::test {
namespace {

int bound_socket(int type, int& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // The port stays 0, so bind picks a free one; getsockname reads it back for the caller.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// True when fd has something to read within 100 ms; lets the loops see the stop flag.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 100) == 1;
}

}  // namespace

ScriptedTcpServer::ScriptedTcpServer(Script script) : script_(std::move(script)) {
  fd_ = bound_socket(SOCK_STREAM, port_);
  ::listen(fd_, 16);
  // Started last, because the loop uses the listening socket at once.
  thread_ = std::thread([this] {
    while (!stopping_) {
      if (!readable(fd_)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      script_(c);
      ::close(c);
    }
  });
}

ScriptedTcpServer::~ScriptedTcpServer() {
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

std::string ScriptedTcpServer::read_exact(int fd, std::size_t n) {
  std::string out;
  // recv may return less than asked, so each read is capped at what is still missing: for n = 300,
  // at most 256 bytes, then the rest. Bytes past n stay in the socket for the script's next read.
  while (out.size() < n) {
    char buf[256];
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return out;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string ScriptedTcpServer::read_some(int fd) {
  char buf[4096];
  const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
  return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
}

void ScriptedTcpServer::write_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole test process.
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

ScriptedUdpServer::ScriptedUdpServer(Script script) : script_(std::move(script)) {
  fd_ = bound_socket(SOCK_DGRAM, port_);
  thread_ = std::thread([this] {
    while (!stopping_) {
      if (!readable(fd_)) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      const std::string q(buf, static_cast<std::size_t>(n));
      {
        // Recorded before the script answers, so a client that has its answer finds its query in
        // queries(). The lock is released before the script runs.
        std::lock_guard g(m_);
        queries_.push_back(q);
      }
      for (const auto& answer : script_(q))
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

ScriptedUdpServer::~ScriptedUdpServer() {
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> ScriptedUdpServer::queries() const {
  std::lock_guard g(m_);
  return queries_;
}

}  // namespace zephlin::test
