#include "platform/callback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/text/utf8.hpp"

namespace zephlin::platform {

namespace {

class SocketConnection final : public CallbackConnection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}
  ~SocketConnection() override { ::close(fd_); }

  // Returns the line with its line end, or an empty string on timeout, error, a closed connection,
  // invalid UTF-8 or 8192 bytes without a line feed. The two seconds cover the whole line, so a
  // slow sender gains no time with each piece.
  std::string read_request_line() override {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char buf[1024];
    while (line.size() < 8192) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return {};
      // Peeks to find the line feed first: in "GET /x HTTP/1.1\r\nHost" it sits at index 16, so 17
      // bytes are taken.
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, 8192 - line.size()), MSG_PEEK);
      if (n <= 0) return {};
      const void* lf = std::memchr(buf, '\n', static_cast<std::size_t>(n));
      // Take only the request line off the socket; the rest of the request stays unread.
      const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buf) + 1 : static_cast<std::size_t>(n);
      n = ::recv(fd_, buf, take, 0);
      if (n <= 0) return {};
      line.append(buf, static_cast<std::size_t>(n));
      if (lf) return util::text::is_valid_utf8(line) ? line : std::string();
    }
    return {};
  }

  void write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error instead of SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

class SocketListener final : public CallbackListener {
 public:
  SocketListener(int fd, int port) : fd_(fd), port_(port) {}
  ~SocketListener() override { ::close(fd_); }
  int port() const override { return port_; }
  std::unique_ptr<CallbackConnection> try_accept() override {
    // The listening socket is non-blocking, so null also means that nobody is waiting yet.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    // The connection itself is read with a poll and a deadline.
    int flags = ::fcntl(c, F_GETFL);
    if (flags >= 0) ::fcntl(c, F_SETFL, flags & ~O_NONBLOCK);
    return std::make_unique<SocketConnection>(c);
  }

 private:
  int fd_;
  int port_;
};

}  // namespace

util::Result<std::unique_ptr<CallbackListener>> listen_callback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::err(std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    // Copied before close, which may change errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return util::err(e);
  }
  socklen_t len = sizeof a;
  int port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::unique_ptr<CallbackListener>(std::make_unique<SocketListener>(fd, port));
}

}  // namespace zephlin::platform
