/*
 * Opens, reads, writes and joins the kernel's sockets. An outgoing connection goes from
 * resolve_host to connect_one, which bounds the connect with poll and then returns a blocking
 * socket, the mode the read, write and relay helpers rely on. Listeners take literal addresses,
 * and an empty one means the IPv6 wildcard with IPv4 accepted as well. The relay runs one pump per
 * direction, using splice where it works and a copy loop otherwise, and passes an end of stream on
 * as a half-close.
 */
#include "kernel/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace zephlin::kernel {

std::string Endpoint::str() const {
  if (ip.v4) return ip.str() + ":" + std::to_string(port);
  return "[" + ip.str() + "]:" + std::to_string(port);
}

namespace {

// Gives nullopt for families other than IPv4 and IPv6.
std::optional<Endpoint> from_sockaddr(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    e.ip.v4 = true;
    std::memcpy(e.ip.b.data(), &a->sin_addr, 4);
    e.port = ntohs(a->sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) {
      e.ip.v4 = true;
      std::memcpy(e.ip.b.data(), b + 12, 4);
    } else {
      e.ip.v4 = false;
      std::memcpy(e.ip.b.data(), b, 16);
    }
    e.port = ntohs(a->sin6_port);
    return e;
  }
  return std::nullopt;
}

// Returns the length of the structure it filled, which connect and bind need because the storage
// is larger than either address form.
socklen_t to_sockaddr(const IpAddr& ip, uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ip.v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  std::memcpy(&a->sin6_addr, ip.b.data(), 16);
  return sizeof(sockaddr_in6);
}

// Starts the connect on a non-blocking socket, because a blocking one would wait for the system's
// own timeout instead of timeout_ms.
util::Result<Fd> connect_one(const IpAddr& ip, uint16_t port, int timeout_ms) {
  Endpoint ep{ip, port};
  Fd fd(::socket(ip.v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return util::err("dial tcp " + ep.str() + ": socket: " + std::strerror(errno));
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(ip, port, ss);
  int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 && errno != EINPROGRESS) return util::err("dial tcp " + ep.str() + ": connect: " + std::strerror(errno));
  if (rc != 0) {
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n == 0) return util::err("dial tcp " + ep.str() + ": i/o timeout");
    // The socket turns writable on failure as well as on success; SO_ERROR holds the outcome, with
    // 0 meaning connected.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return util::err("dial tcp " + ep.str() + ": connect: " + std::strerror(soerr));
  }
  // Back to blocking mode: write_all, read_exact and the pumps would otherwise take EAGAIN for a
  // broken connection.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Sends small writes, such as proxy handshakes, at once instead of holding them for earlier data
  // to be acknowledged.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// A literal address skips the lookup. Otherwise the resolver's order is kept and duplicates are
// dropped, so dial_tcp doesn't try one address twice.
util::Result<std::vector<IpAddr>> resolve_host(const std::string& host) {
  if (auto ip = IpAddr::parse(host)) return std::vector<IpAddr>{*ip};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return util::err("lookup " + host + ": " + gai_strerror(rc));
  std::vector<IpAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    if (auto e = from_sockaddr(ss)) {
      bool dup = false;
      for (auto& x : out) dup = dup || x == e->ip;
      if (!dup) out.push_back(e->ip);
    }
  }
  ::freeaddrinfo(res);
  if (out.empty()) return util::err("lookup " + host + ": no such host");
  return out;
}

// Tries the addresses in order and returns the first that connects. timeout_ms bounds each
// attempt, not the sum: three silent addresses at 5000 ms take about 15 seconds. If all fail, the
// caller sees the last error.
util::Result<Fd> dial_tcp(const std::string& host, uint16_t port, int timeout_ms) {
  auto ips = resolve_host(host);
  if (!ips) return util::err(ips.error());
  std::string last;
  for (auto& ip : *ips) {
    auto fd = connect_one(ip, port, timeout_ms);
    if (fd) return fd;
    last = fd.error();
  }
  return util::err(last);
}

// Accepts literal addresses only; a host name ends as "invalid address".
util::Result<Fd> listen_tcp(const std::string& addr, uint16_t port, uint16_t* bound) {
  std::string a = addr.empty() ? "::" : addr;
  auto ip = IpAddr::parse(a);
  if (!ip) return util::err("listen tcp " + a + ": invalid address");
  Endpoint ep{*ip, port};
  Fd fd(::socket(ip->v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return util::err("listen tcp " + ep.str() + ": socket: " + std::strerror(errno));
  // Lets a restarted kernel bind its port while connections of the previous run are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!ip->v4) {
    // Turned off explicitly because the system default can differ; with it off, "::" also takes
    // IPv4 clients.
    int zero = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(*ip, port, ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return util::err("listen tcp " + ep.str() + ": bind: " + std::strerror(errno));
  if (::listen(fd.get(), 512) != 0) return util::err("listen tcp " + ep.str() + ": listen: " + std::strerror(errno));
  // With port 0 the system chooses during bind, so the real port has to be read back from the
  // socket.
  if (bound) {
    auto l = local_of(fd.get());
    *bound = l ? l->port : port;
  }
  return fd;
}

// Unlike listen_tcp it doesn't report the port; after asking for port 0, local_of on the socket
// tells it.
util::Result<Fd> listen_udp(const std::string& addr, uint16_t port) {
  auto ip = IpAddr::parse(addr.empty() ? "::" : addr);
  if (!ip) return util::err("listen udp " + addr + ": invalid address");
  Endpoint ep{*ip, port};
  Fd fd(::socket(ip->v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return util::err("listen udp " + ep.str() + ": socket: " + std::strerror(errno));
  if (!ip->v4) {
    int zero = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(*ip, port, ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return util::err("listen udp " + ep.str() + ": bind: " + std::strerror(errno));
  return fd;
}

// Loops because send may take only part of the data. After false, an unknown part may already have
// gone out, so the stream can't be resumed.
bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends
    // the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// An end of stream before n bytes counts as failure, and the bytes read until then are consumed.
bool read_exact(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  // Also true on hang-up or error, which poll reports unasked; the next recv tells those from
  // data.
  return n > 0;
}

std::optional<Endpoint> peer_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return from_sockaddr(ss);
}

std::optional<Endpoint> local_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return from_sockaddr(ss);
}

namespace {

// Fallback for when pump_splice can't run. Bytes are counted once the whole chunk is written, so a
// failed write adds nothing.
void pump_copy(int from, int to, std::atomic<uint64_t>& count, std::atomic<uint64_t>* total) {
  std::vector<char> buf(256 * 1024);
  while (true) {
    ssize_t r = ::recv(from, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (!write_all(to, buf.data(), static_cast<size_t>(r))) break;
    count.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
    if (total) total->fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
  }
}

// Moves bytes through a pipe inside the kernel, without copying them to user space.
bool pump_splice(int from, int to, std::atomic<uint64_t>& count, std::atomic<uint64_t>* total) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  // Falling back is possible only while the first splice fails: no byte has left the socket yet,
  // so pump_copy starts with the stream intact.
  bool first = true;
  while (true) {
    ssize_t n = ::splice(from, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && first && (errno == EINVAL || errno == ENOSYS)) {
      ::close(p[0]);
      ::close(p[1]);
      return false;
    }
    first = false;
    if (n <= 0) break;
    ssize_t left = n;
    bool broken = false;
    // Empties the pipe before the next read, so bytes keep their order and none are left behind
    // when the input ends.
    while (left > 0) {
      // No SPLICE_F_MORE: on a socket it holds back what was read until more comes or 200 ms pass.
      ssize_t w = ::splice(p[0], nullptr, to, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        broken = true;
        break;
      }
      left -= w;
    }
    // Counts only what reached the target: with 65536 read and 1536 still in the pipe when the
    // write breaks, 64000 are added.
    uint64_t moved = static_cast<uint64_t>(n - left);
    count.fetch_add(moved, std::memory_order_relaxed);
    if (total) total->fetch_add(moved, std::memory_order_relaxed);
    if (broken) break;
  }
  ::close(p[0]);
  ::close(p[1]);
  return true;
}

// Shutting down the write side tells the target that no more data comes, while the opposite pump
// can go on over the same two sockets.
void pump(int from, int to, std::atomic<uint64_t>& count, std::atomic<uint64_t>* total) {
  if (!pump_splice(from, to, count, total)) pump_copy(from, to, count, total);
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

}  // namespace

void relay(int client, int remote, std::atomic<uint64_t>& up, std::atomic<uint64_t>& down,
           std::atomic<uint64_t>* total_up, std::atomic<uint64_t>* total_down) {
  // The thread uses this call's references, so it must be joined before returning. Neither
  // descriptor is closed here; that stays with the caller.
  std::thread t([&] { pump(remote, client, down, total_down); });
  pump(client, remote, up, total_up);
  t.join();
}

}  // namespace zephlin::kernel
