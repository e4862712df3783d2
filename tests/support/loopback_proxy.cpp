/*
 * Accepts connections on a loopback port and forwards them to loopback destinations only, telling
 * SOCKS5 from HTTP by the first byte sent. One acceptor thread starts a worker per connection; the
 * worker reads the request, records its target, connects onward and copies bytes both ways until
 * the destination finishes. The mutex guards the target, worker and open-socket lists. The socket
 * list lets the destructor wake blocked workers, so a socket is tracked while in use and untracked
 * before it is closed.
 */
#include "support/loopback_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace zephlin::test {

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into a false result instead of a SIGPIPE. Empty data counts as sent, so callers may pass an
// empty remainder.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Splits "host:port" ("[::1]:80" too); only loopback hosts are accepted.
std::optional<std::pair<int, int>> loopback_target(std::string_view authority, int default_port) {
  std::string host;
  int port = default_port;
  // For "[::1]:80" the bracket closes at index 4, which leaves ":80" and so port 80. Without a
  // port, default_port stands. atoi gives 0 for text that is no number, and the range check
  // refuses that.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(0, close + 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(":")) port = std::atoi(std::string(authority.substr(1)).c_str());
  } else {
    size_t colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
  }
  if (port <= 0 || port > 65535) return std::nullopt;
  if (host == "127.0.0.1" || host == "localhost") return std::pair{AF_INET, port};
  if (host == "[::1]") return std::pair{AF_INET6, port};
  return std::nullopt;
}

// Takes only a family and a port: the address is the loopback constant, so no name is looked up.
// The caller must close the returned descriptor; -1 means failure.
int connect_loopback(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until both sides are done, an error, or the bound runs out.
void relay(int a, int b, const std::atomic<bool>& stopping) {
  bool a_open = true, b_open = true;
  char buf[16384];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((a_open || b_open) && !stopping && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0}, {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    // The short timeout lets an idle relay notice stopping and the deadline.
    int r = ::poll(fds, 2, 100);
    if (r < 0) return;
    if (r == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      // End of input on one side is passed on as a write shutdown on the other, so a client that
      // has finished sending can still receive its answer.
      if (n <= 0) {
        (i == 0 ? a_open : b_open) = false;
        ::shutdown(to, SHUT_WR);
        if (n < 0) return;
        continue;
      }
      if (!send_all(to, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
    if (!b_open) return;  // the target finished: the answer is complete
  }
}

}  // namespace

LoopbackProxy::LoopbackProxy(std::chrono::milliseconds answer_delay) : answer_delay_(answer_delay) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("proxy socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so the system picks a free port and getsockname reads it back. Listening
  // starts before the thread does, so clients may connect as soon as the constructor returns.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("proxy bind");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first so that workers_ can no longer grow; then the tracked sockets are
// shut down to wake workers waiting on them. The lock is released before the joins because each
// worker takes it in track() on its way out.
LoopbackProxy::~LoopbackProxy() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

std::vector<std::string> LoopbackProxy::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void LoopbackProxy::track(int fd, bool add) {
  std::lock_guard lock(mu_);
  if (add)
    open_fds_.push_back(fd);
  else
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

void LoopbackProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Done before taking the lock, because track() locks the same non-recursive mutex.
    track(client, true);
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, client] {
      serve(client);
      // Once closed, the number may be reused, and the destructor could then shut down an
      // unrelated socket.
      track(client, false);
      ::close(client);
    });
  }
}

// Reads exactly n bytes (bounded wait).
static bool recv_exact(int fd, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void LoopbackProxy::serve_socks5(int client) {
  unsigned char greeting[2];
  if (!recv_exact(client, greeting, 2)) return;
  // The second byte counts the offered methods. They are read only to clear them from the stream;
  // the answer does not depend on them.
  std::string methods(greeting[1], '\0');
  if (!recv_exact(client, methods.data(), methods.size())) return;
  if (!send_all(client, std::string("\x05\x00", 2))) return;  // no authentication

  unsigned char req[4];
  if (!recv_exact(client, req, 4) || req[0] != 5) return;
  std::string host;
  if (req[3] == 1) {  // IPv4
    unsigned char a[4];
    if (!recv_exact(client, a, 4)) return;
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
  } else if (req[3] == 3) {  // a name, resolved here
    unsigned char len;
    if (!recv_exact(client, &len, 1)) return;
    host.resize(len);
    if (!recv_exact(client, host.data(), len)) return;
  } else {
    return;
  }
  unsigned char port_bytes[2];
  if (!recv_exact(client, port_bytes, 2)) return;
  // Network byte order: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
  const int port = port_bytes[0] << 8 | port_bytes[1];
  {
    std::lock_guard lock(mu_);
    targets_.push_back("SOCKS5 " + host + ":" + std::to_string(port));
  }
  // The explicit length is needed because the reply contains zero bytes, where a plain C string
  // would stop. The second byte is the SOCKS5 result: 2 not allowed, 5 connection refused, 0
  // success.
  const std::string refused("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  auto dest = loopback_target(host + ":" + std::to_string(port), port);
  if (req[1] != 1 || !dest) {
    send_all(client, refused);
    return;
  }
  int up = connect_loopback(dest->first, dest->second);
  if (up < 0) {
    send_all(client, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return;
  }
  track(up, true);
  if (send_all(client, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10))) relay(client, up, stopping_);
  track(up, false);
  ::close(up);
}

void LoopbackProxy::serve(int client) {
  unsigned char first = 0;
  pollfd first_poll{client, POLLIN, 0};
  // MSG_PEEK leaves the byte in the socket, so whichever parser follows reads the request from its
  // start.
  if (::poll(&first_poll, 1, 5000) <= 0 || ::recv(client, &first, 1, MSG_PEEK) != 1) return;
  if (answer_delay_.count() > 0) std::this_thread::sleep_for(answer_delay_);
  if (first == 5) return serve_socks5(client);

  std::string head;
  char buf[8192];
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 || head.size() > 65536) return;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // Bytes past the blank line belong to the body or the tunnel and must go out ahead of anything
  // relay() reads.
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);  // keep the last header's CRLF

  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t s1 = request_line.find(' '), s2 = request_line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return;
  std::string method = request_line.substr(0, s1);
  std::string target = request_line.substr(s1 + 1, s2 - s1 - 1);
  std::string version = request_line.substr(s2 + 1);
  {
    // Recorded before the target is checked, so refused requests show up in targets() as well.
    std::lock_guard lock(mu_);
    targets_.push_back(method == "CONNECT" ? "CONNECT " + target : target);
  }
  auto refuse = [client] {
    send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };

  if (method == "CONNECT") {
    auto dest = loopback_target(target, 443);
    if (!dest) return refuse();
    int up = connect_loopback(dest->first, dest->second);
    if (up < 0) {
      send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    track(up, true);
    if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(up, rest))
      relay(client, up, stopping_);
    track(up, false);
    ::close(up);
    return;
  }

  if (!target.starts_with("http://")) return refuse();
  std::string_view after = std::string_view(target).substr(7);
  size_t slash = after.find('/');
  std::string_view authority = after.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(after.substr(slash));
  auto dest = loopback_target(authority, 80);
  if (!dest) return refuse();
  int up = connect_loopback(dest->first, dest->second);
  if (up < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  track(up, true);
  std::string out = method + " " + path + " " + version + "\r\n";
  size_t pos = line_end + 2;
  // Each line left in head ends in CRLF, so find succeeds and pos finishes exactly at head.size().
  // A request without headers starts there and skips the loop.
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // These headers concern only the client's own link to the proxy. Header names are
    // case-insensitive, hence the lowered copy.
    if (lower.starts_with("proxy-connection:") || lower.starts_with("connection:") || lower.starts_with("keep-alive:"))
      continue;
    out += line + "\r\n";
  }
  // Asking the destination to close after its answer gives relay() its end signal.
  out += "Connection: close\r\nVia: 1.1 loopback-proxy\r\n\r\n";
  if (send_all(up, out) && send_all(up, rest)) relay(client, up, stopping_);
  track(up, false);
  ::close(up);
}

}  // namespace zephlin::test
