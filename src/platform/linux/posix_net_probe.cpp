/*
 * Answers network questions with plain sockets: name lookup, TCP connects, one datagram exchange
 * and tests of local ports. Connecting and sending take IP literals, so a host name goes through
 * the lookup first and one of its results is passed on. Connects start non-blocking and are
 * bounded by poll; a stream is then made blocking again and bounded by socket timeouts. The probe
 * keeps no state between calls, and the one descriptor that outlives a call belongs to the
 * returned stream, which closes it on destruction.
 */
#include "platform/linux/posix_net_probe.hpp"

#include "platform/os_calls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zephlin::platform {
namespace {

std::string address_text(const sockaddr* sa) {
  // The zeroed buffer makes the result an empty string for a family other than IPv4 and IPv6;
  // resolve relies on that to skip such entries.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

// The address in socket form; false for text that is no IP literal.
bool socket_address(const std::string& address, std::uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // IPv4 is tried first, then IPv6. The family is set after a successful parse, and len must be
  // the size of the matching structure, not of the larger sockaddr_storage.
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::uint16_t port_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  // The time is split into whole seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec
  // 500000. A time of 0 gives a zero timeval, which the socket options take as no limit.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string errno_text(int e) {
  // A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO runs out fails with EAGAIN, so this code is
  // reported as a timeout. udp_exchange passes EAGAIN on purpose to get the same text.
  if (e == EAGAIN || e == EWOULDBLOCK) return "操作超时";
  return std::strerror(e);
}

// A blocking connected socket with read and write time limits.
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override { ::close(fd_); }
  long read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, size, 0);
      // Zero is passed on as it is and means that the peer has closed its side; -1 means failure,
      // with the reason kept for error_text.
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      error_ = errno_text(errno);
      return -1;
    }
  }
  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
      // could end the process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno_text(errno) : "连接已关闭";
        return false;
      }
      // send may take fewer bytes than offered, so the loop goes on with the rest. The time limit
      // therefore holds for one send call, not for the whole text.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string error_text() const override { return error_; }

 private:
  int fd_;
  std::string error_;
};

// Connects within the time; the open socket (blocking again) or the system's text.
util::Result<int> connect_within(const sockaddr_storage& ss, socklen_t len, std::chrono::milliseconds timeout) {
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::err(errno_text(errno));
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect and leads to the wait below.
    // Another error is final and is kept in err before close can change errno.
    if (errno != EINPROGRESS) {
      err = errno;
    } else {
      pollfd p{fd, POLLOUT, 0};
      const int r = poll(&p, 1, static_cast<int>(timeout.count()));
      if (r == 0) {
        close(fd);
        return util::err("连接超时");
      }
      // A writable socket means that the attempt is over, not that it succeeded. SO_ERROR holds
      // the result: 0 for a connection, otherwise the error number, such as ECONNREFUSED.
      socklen_t l = sizeof err;
      if (r < 0) err = errno;
      else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0) err = errno;
    }
  }
  if (err != 0) {
    close(fd);
    return util::err(errno_text(err));
  }
  // Blocking mode is needed by TcpStream: on a non-blocking socket a read without data would fail
  // at once with EAGAIN and look like a timeout.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

class PosixNetProbe final : public NetProbe {
 public:
  util::Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t port) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps getaddrinfo from listing the same address again for
    // datagram and raw sockets.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return util::err(gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      std::string a = address_text(p->ai_addr);
      // Repeated addresses are dropped while the order given by getaddrinfo is kept, so the
      // preferred address stays first.
      if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
    freeaddrinfo(res);
    if (out.empty()) return util::err("no address");
    return out;
  }

  bool tcp_reachable(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout) override {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      return false;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // A result of 1 means that the connect attempt has ended; SO_ERROR then decides. A timeout
      // or a failed poll leaves ok at false.
      if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t l = sizeof err;
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0;
      }
    }
    close(fd);
    return ok;
  }

  util::Result<std::unique_ptr<ByteStream>> tcp_connect(const std::string& address, std::uint16_t port,
                                                        std::chrono::milliseconds connect_timeout,
                                                        std::chrono::milliseconds io_timeout) override {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!socket_address(address, port, ss, len)) return util::err("不是 IP 地址: " + address);
    auto fd = connect_within(ss, len, connect_timeout);
    if (!fd.ok()) return util::err(fd.error());
    // The limits are set after the connect, which has its own time, and apply to each later read
    // or send by itself.
    set_timeouts(*fd, io_timeout);
    return std::unique_ptr<ByteStream>(std::make_unique<TcpStream>(*fd));
  }

  util::Result<Datagram> udp_exchange(const std::string& address, std::uint16_t port, std::string_view datagram,
                                      std::size_t max_bytes, std::chrono::milliseconds timeout,
                                      const DatagramFilter& wanted) override {
    sockaddr_storage to{};
    socklen_t len = 0;
    if (!socket_address(address, port, to, len)) return util::err("不是 IP 地址: " + address);
    int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return util::err(errno_text(errno));
    if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), len) < 0) {
      const int e = errno;
      close(fd);
      return util::err(errno_text(e));
    }
    // The deadline is fixed once, so unwanted datagrams do not extend the wait. With a timeout of
    // 500 ms, one that is turned down after 200 ms leaves 300 ms for the next.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // Once less than a full millisecond is left, the cast gives 0 and poll is skipped; r is then
      // 0 and ends the exchange as a timeout.
      const int r = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        const int e = r < 0 ? errno : EAGAIN;
        close(fd);
        return util::err(errno_text(e));
      }
      Datagram d;
      // The buffer is made anew in each round and sets the limit for the datagram: bytes beyond
      // max_bytes are cut off by recvfrom and lost.
      d.bytes.assign(max_bytes, '\0');
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) continue;  // a refused port shows here on loopback; the time still bounds it
      d.bytes.resize(static_cast<std::size_t>(n));
      d.from_address = address_text(reinterpret_cast<const sockaddr*>(&from));
      d.from_port = port_of(from);
      // An empty filter accepts the first datagram. The sender is filled in before this call so
      // that the filter can judge by address and port as well as by content.
      if (!wanted || wanted(d)) {
        close(fd);
        return d;
      }
    }
  }

  util::Result<std::uint16_t> free_loopback_port() override {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return util::err(os_error_text(errno));
    sockaddr_in a{};
    // sin_port stays 0, which makes bind choose an unused port; getsockname then reads back which
    // one it was.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      const int e = errno;
      close(fd);
      return util::err(os_error_text(e));
    }
    close(fd);
    return static_cast<std::uint16_t>(ntohs(a.sin_port));
  }

  ListenOutcome try_listen(std::uint16_t port) override {
    ListenOutcome out;
    const int any = listener(INADDR_ANY, port);
    const int loopback = listener(INADDR_LOOPBACK, port);
    out.any = any >= 0;
    out.loopback = loopback >= 0;
    if (any >= 0) close(any);
    if (loopback >= 0) close(loopback);
    return out;
  }

 private:
  // Returns a listening descriptor that the caller must close, or -1 on failure. The address is
  // expected in host byte order, as the INADDR constants are, and is converted here.
  static int listener(in_addr_t address, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
};

}  // namespace

std::unique_ptr<NetProbe> make_posix_net_probe() { return std::make_unique<PosixNetProbe>(); }

}  // namespace zephlin::platform
