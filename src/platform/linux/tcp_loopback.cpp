#include "platform/linux/tcp_loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_calls.hpp"

namespace zephlin::platform {
namespace {

// Every read waits only for what is left of the connection's time, so a client that sends a byte
// now and then cannot hold a connection longer than that.
class SocketStream final : public ByteStream {
 public:
  SocketStream(int fd, std::chrono::milliseconds limit) : fd_(fd), deadline_(std::chrono::steady_clock::now() + limit) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      if (a.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
      else if (a.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
    }
    peer_ = text;
    // On a Unix socket the kernel tells who connected (as of the connect, whatever was sent since).
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (a.ss_family == AF_UNIX && ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0) {
      peer_uid_ = cred.uid;
      peer_ = "pid " + std::to_string(cred.pid);
    }
  }
  ~SocketStream() override {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  long read(char* buffer, std::size_t size) override {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) return static_cast<long>(n);
      if (errno != EINTR) return -1;
    }
  }
  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string peer() const override { return peer_; }
  std::optional<std::uint32_t> peer_uid() const override { return peer_uid_; }
  void limit_reads(std::chrono::milliseconds limit) override {
    deadline_ = std::chrono::steady_clock::now() + limit;
  }
  // shutdown, not close: the descriptor stays the owner's until its destructor.
  void abort() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  std::string peer_;
  std::optional<std::uint32_t> peer_uid_;
};

class SocketListener final : public LoopbackListener {
 public:
  SocketListener(int fd, std::uint16_t port, std::filesystem::path socket_file = {})
      : fd_(fd), port_(port), socket_file_(std::move(socket_file)) {}
  ~SocketListener() override {
    ::close(fd_);
    if (!socket_file_.empty()) ::unlink(socket_file_.c_str());
  }
  std::uint16_t port() const override { return port_; }
  std::unique_ptr<ByteStream> accept(std::chrono::milliseconds read_timeout) override {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return nullptr;
      // A client that went between the poll and the accept leaves nothing to take: wait again.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return stream(c, read_timeout);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return nullptr;
    }
  }
  std::unique_ptr<ByteStream> poll_accept(std::chrono::milliseconds read_timeout) override {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return stream(c, read_timeout);
  }

 private:
  static std::unique_ptr<ByteStream> stream(int c, std::chrono::milliseconds read_timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return std::make_unique<SocketStream>(c, read_timeout);
  }

  int fd_;
  std::uint16_t port_;
  std::filesystem::path socket_file_;
};

void set_nonblocking(int fd) {
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

util::Result<std::unique_ptr<LoopbackListener>> listen_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::err(os_error_text(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return util::err(os_error_text(e));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The listener never blocks in accept: accept() waits in poll, poll_accept() not at all. An
  // accepted connection does not inherit this and blocks as its reads expect.
  set_nonblocking(fd);
  return std::unique_ptr<LoopbackListener>(std::make_unique<SocketListener>(fd, ntohs(a.sin_port)));
}

util::Result<std::unique_ptr<StreamListener>> listen_unix(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof a.sun_path) return util::err("套接字路径过长: " + text);
  std::memcpy(a.sun_path, text.c_str(), text.size() + 1);
  // A socket of ours left by a process that was killed is replaced; anything else is not touched.
  struct stat st {};
  if (::lstat(text.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
      return util::err(text + " 已存在且不是本用户的套接字");
    if (::unlink(text.c_str()) != 0) return util::err(text + ": " + os_error_text(errno));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::err(os_error_text(errno));
  // Owner-only before listen(): until then nobody can connect, so there is no moment of wider access.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    return util::err(text + ": " + os_error_text(e));
  }
  if (::chmod(text.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(text.c_str());
    return util::err(text + ": " + os_error_text(e));
  }
  set_nonblocking(fd);
  return std::unique_ptr<StreamListener>(std::make_unique<SocketListener>(fd, 0, path));
}

}  // namespace zephlin::platform
