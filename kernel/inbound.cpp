// The mixed inbound (HTTP proxy, CONNECT, SOCKS4/4a/5), the router and the relay.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <random>

#include "kernel/kernel.hpp"
#include "kernel/process.hpp"
#include "kernel/rule_json.hpp"

namespace zephlin::kernel {

// State of one client connection, or of one datagram in udp_loop(). `in` is borrowed from the
// configuration, which must outlive the session.
struct Kernel::Session {
  const InboundOptions* in = nullptr;
  Fd client;
  ConnLog cl;
  Metadata md;
  enum class Kind { socks5, socks4, http_connect, http_plain, direct, udp } kind = Kind::socks5;
  // True once an answer to the proxy handshake was written, or from the start where there is none
  // to write (direct, udp). It keeps a second answer out of the client's stream.
  bool replied = false;
  // For CONNECT these are bytes the client sent right after the head; for a plain request, the
  // rewritten request. sniff() and answer_dns() look here before reading the socket.
  std::string forward;  // request bytes the remote gets first
  // Set by matching rules and applied when dialing. The destination that later rules match and
  // that the log shows stays unchanged.
  std::string override_address;
  std::optional<uint16_t> override_port;
  std::string inbound_tag() const { return "inbound/" + in->type + "[" + in->tag + "]"; }
};

// `out` may be null even when kind is route, if no rule decided and there is no default outbound;
// serve() tests for that.
struct Kernel::Decision {
  enum Kind { route, reject, hijack } kind = route;
  Outbound* out = nullptr;
  std::string rule = "final";
  std::string reject_method = "default";
};

namespace {

std::string uuid4() {
  // One generator per thread, seeded on first use, so concurrent connections need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  // Writes the UUID version 4 into bits 12 to 15 of `a`, and the variant bits 10 at the top of
  // `b`. The third group thus starts with 4 and the fourth with 8, 9, a or b.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// Limits reads only. 1500 ms becomes 1 s and 500000 us, and 0 means waiting without a limit.
void set_timeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads until the blank line that ends an HTTP head. What follows it may be in `head` too, and the
// caller must split that off. Closing, an error and a timeout all return false.
bool read_line_head(int fd, std::string& head, size_t limit) {
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // The size is tested before a read, so the text can pass the limit by at most one buffer of
    // 4096 bytes.
    if (head.size() > limit) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// host:port with brackets for IPv6; default port when none is given.
bool split_host_port(const std::string& hp, uint16_t def, std::string& host, uint16_t& port) {
  // Set first, so a text without a port keeps the default.
  port = def;
  // "[::1]:8080" gives host "::1" and port 8080; "[::1]" alone keeps the default port.
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos) return false;
    host = hp.substr(1, close - 1);
    if (close + 1 < hp.size()) {
      if (hp[close + 1] != ':') return false;
      std::string p = hp.substr(close + 2);
      // At most five digits reach stoi, so it cannot overflow; the range test then refuses 65536
      // to 99999.
      if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), ::isdigit) || std::stoi(p) > 65535) return false;
      port = static_cast<uint16_t>(std::stoi(p));
    }
    return !host.empty();
  }
  size_t colon = hp.rfind(':');
  // A port is split off only when there is a single colon. "::1" has more, so it is taken whole as
  // a bare IPv6 address with the default port.
  if (colon != std::string::npos && hp.find(':') == colon) {
    std::string p = hp.substr(colon + 1);
    if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), ::isdigit) || std::stoi(p) > 65535) return false;
    port = static_cast<uint16_t>(std::stoi(p));
    host = hp.substr(0, colon);
  } else {
    host = hp;
  }
  return !host.empty();
}

// Fills either the address or the lower-cased name. serve() reads dest_ip without a test when the
// name is empty, so a caller that goes on to serve() must pass a non-empty host.
void set_destination(Metadata& md, const std::string& host, uint16_t port) {
  md.dest_port = port;
  if (auto ip = IpAddr::parse(host)) {
    md.dest_ip = ip;
    md.domain.clear();
  } else {
    md.domain = to_lower_ascii(host);
  }
}

std::string header_value(const std::string& head, std::string_view name) {
  // Lowering ASCII letters keeps the length, so positions found in the copy are valid in `head`,
  // from which the value is cut in its own case.
  std::string lower = to_lower_ascii(head);
  // The leading line break ties the match to the start of a line and keeps the request line out.
  // The first header of that name wins.
  std::string key = "\r\n" + to_lower_ascii(name) + ":";
  size_t p = lower.find(key);
  if (p == std::string::npos) return {};
  size_t start = p + key.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

// Removes repeated headers too. `head` must still hold its closing blank line, so that a line end
// exists after any header found.
std::string remove_header(std::string head, std::string_view name) {
  std::string key = "\r\n" + to_lower_ascii(name) + ":";
  while (true) {
    std::string lower = to_lower_ascii(head);
    size_t p = lower.find(key);
    if (p == std::string::npos) return head;
    // Starting two bytes on skips the line break in front of the header. The erase keeps the one
    // behind it: "\r\nA: 1\r\nB: 2" without A becomes "\r\nB: 2".
    size_t end = head.find("\r\n", p + 2);
    head.erase(p, end - p);
  }
}

std::string tls_server_name(const unsigned char* d, size_t n) {
  auto u16 = [&](size_t i) { return static_cast<size_t>((d[i] << 8) | d[i + 1]); };
  // 0x16 marks a TLS handshake record and 0x01 a ClientHello. The 43 bytes cover the fixed part up
  // to the session id length.
  if (n < 43 || d[0] != 0x16 || d[5] != 0x01) return {};
  // 5 bytes of record header, 4 of handshake header, 2 of version and 32 of random. The steps
  // below jump over session id, cipher suites and compression methods, testing the bounds before
  // each length is read.
  size_t p = 5 + 4 + 2 + 32;
  if (p + 1 > n) return {};
  p += 1 + d[p];
  if (p + 2 > n) return {};
  p += 2 + u16(p);
  if (p + 1 > n) return {};
  p += 1 + d[p];
  if (p + 2 > n) return {};
  // The data is a first read and may stop inside the hello, so the announced length of the
  // extensions is cut to what is there.
  size_t end = std::min(n, p + 2 + u16(p));
  p += 2;
  while (p + 4 <= end) {
    size_t type = u16(p), len = u16(p + 2);
    p += 4;
    // Extension 0 is server_name: 2 bytes of list length, 1 of name type, 2 of name length, so the
    // name starts at p + 5. A name cut off by the end of the data gives an empty result.
    if (type == 0 && p + 5 <= end) {
      size_t name_len = u16(p + 3);
      if (d[p + 2] == 0 && p + 5 + name_len <= end) return std::string(reinterpret_cast<const char*>(d + p + 5), name_len);
      return {};
    }
    p += len;
  }
  return {};
}

// Name and password must match the same entry. An empty user list gives false, so callers test for
// "no users" first.
bool auth_ok(const InboundOptions& in, const std::string& user, const std::string& pass) {
  for (auto& u : in.users)
    if (u.username == user && u.password == pass) return true;
  return false;
}

}  // namespace

// A number that is no longer in the set is ignored, so serve() and handle_client() may both call
// this for one connection.
void Kernel::untrack_client(int fd) {
  std::lock_guard<std::mutex> lock(clients_mu_);
  client_fds_.erase(fd);
}

void Kernel::accept_loop(size_t index, int listen_fd) {
  const InboundOptions& in = config_.inbounds[index];
  while (!stopping_) {
    // SOCK_CLOEXEC keeps the client's socket from being inherited by a program started with exec.
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Both errors concern one call or one connection that went away, not the listening socket.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) break;
      // With no descriptors left the connection stays queued and accept4 would fail again at once,
      // so the loop pauses for 50 ms instead of spinning.
      if (errno == EMFILE || errno == ENFILE) {
        wait_stop(std::chrono::milliseconds(50));
        continue;
      }
      break;
    }
    {
      std::lock_guard<std::mutex> lock(clients_mu_);
      // Tested again under the lock: a client accepted while the stop began is closed here and is
      // not registered. The set and the handler count change together under the same lock.
      if (stopping_) {
        ::close(c);
        break;
      }
      client_fds_.insert(c);
      ++handlers_;
    }
    // The thread is detached, so handlers_ is the sign that it still runs. It uses `this` and `in`
    // by reference, and both must live until the count has dropped.
    std::thread([this, c, &in] {
      handle_client(Fd(c), in);
      // The count falls and waiters are notified under one lock, so a waiter cannot see the new
      // count before notify_all has been called.
      std::lock_guard<std::mutex> lock(clients_mu_);
      --handlers_;
      clients_cv_.notify_all();
    }).detach();
  }
}

void Kernel::handle_client(Fd client, const InboundOptions& in) {
  Session s;
  s.in = &in;
  // Taken before the move, after which `client` no longer stands for the connection.
  int fd = client.get();
  s.client = std::move(client);
  // The mask clears the top bit, so ids stay within 31 bits.
  s.cl.id = next_conn_id_.fetch_add(0x9E3779B1u) & 0x7fffffffu;
  s.md.inbound_tag = in.tag;
  s.md.inbound_type = in.type;
  s.md.network = "tcp";
  s.md.clash_mode = clash_mode();
  if (auto p = peer_of(fd)) {
    s.md.source_ip = p->ip;
    s.md.source_port = p->port;
    log_->info(s.inbound_tag(), "inbound connection from " + p->str(), &s.cl);
    // The owning process is looked up only when the configuration asks for it; the result is
    // stored for the rules to match.
    if (needs_process_) {
      if (auto proc = find_process(p->ip, p->port)) {
        s.md.process_path = proc->path;
        s.md.uid = proc->uid;
        s.md.uid_name = proc->user;
        if (!proc->path.empty()) log_->debug("router", "found process path: " + proc->path, &s.cl);
      }
    }
  }
  // Served before the peek below: a direct client need not speak first, and waiting for its first
  // byte would hold up protocols where the server begins.
  if (in.type == "direct") {
    serve_direct(s);
    untrack_client(fd);
    return;
  }
  set_timeout(fd, 30000);
  unsigned char first = 0;
  // MSG_PEEK leaves the byte in the socket, so the handler chosen by it still reads its message
  // from the start.
  if (::recv(fd, &first, 1, MSG_PEEK) != 1) {
    untrack_client(fd);
    return;
  }
  // The first byte tells the protocol; each handler reads no more than its protocol sends.
  bool want_socks = in.type != "http", want_http = in.type != "socks";
  // A SOCKS4 client is turned away when the inbound has users, as that protocol carries no
  // password. A first byte that fits nothing leaves this false, and the connection ends without an
  // answer.
  bool ok = false;
  if (first == 5 && want_socks)
    ok = read_socks5(s);
  else if (first == 4 && want_socks && in.users.empty())
    ok = read_socks4(s);
  else if (want_http && first >= 'A' && first <= 'Z')
    ok = read_http(s);
  if (ok) {
    // Lifts the 30 second handshake limit, which would otherwise end a relay whose client stays
    // quiet.
    set_timeout(fd, 0);
    log_->info(s.inbound_tag(), "inbound connection to " + s.md.destination(), &s.cl);
    serve(s);
  }
  untrack_client(fd);
}

// No handshake: the destination is the override, else the address the client reached.
void Kernel::serve_direct(Session& s) {
  const InboundOptions& in = *s.in;
  s.kind = Session::Kind::direct;
  // The client expects no proxy handshake, so nothing but the remote's bytes may be written to it.
  s.replied = true;
  auto local = local_of(s.client.get());
  // Address and port are chosen separately: an inbound may override the port and keep the local
  // address, or the reverse.
  std::string host = !in.override_address.empty() ? in.override_address : local ? local->ip.str() : "";
  uint16_t port = in.override_port.value_or(local ? local->port : 0);
  if (host.empty()) return;
  set_destination(s.md, host, port);
  log_->info(s.inbound_tag(), "inbound connection to " + s.md.destination(), &s.cl);
  serve(s);
}

// The method choice and, when the inbound has users, the username/password exchange.
bool Kernel::socks5_authenticate(Session& s) {
  int fd = s.client.get();
  const InboundOptions& in = *s.in;
  unsigned char g[2];
  // The greeting is a version byte, a count and that many method bytes. The version is already
  // known from the peek in handle_client().
  if (!read_exact(fd, g, 2)) return false;
  std::string methods(g[1], '\0');
  if (!read_exact(fd, methods.data(), methods.size())) return false;
  bool need_auth = !in.users.empty();
  // 0x02 is username/password and 0x00 is no authentication. With users set, a client that offers
  // only 0x00 gets 0xff, meaning no acceptable method.
  unsigned char want = need_auth ? 0x02 : 0x00;
  bool offered = methods.find(static_cast<char>(want)) != std::string::npos;
  unsigned char rep[2] = {5, offered ? want : static_cast<unsigned char>(0xff)};
  write_all(fd, rep, 2);
  if (!offered) return false;
  if (!need_auth) return true;
  unsigned char h[2];
  // The second byte is the length of the name; the password follows with a length byte of its own.
  // Either may be empty, which then has to match an entry.
  if (!read_exact(fd, h, 2)) return false;
  std::string user(h[1], '\0');
  unsigned char pl = 0;
  if (!read_exact(fd, user.data(), user.size()) || !read_exact(fd, &pl, 1)) return false;
  std::string pass(pl, '\0');
  if (!read_exact(fd, pass.data(), pass.size())) return false;
  bool authed = auth_ok(in, user, pass);
  // Status 0 means success and any other value failure. The name is stored for the rules only
  // after the match.
  unsigned char ar[2] = {1, static_cast<unsigned char>(authed ? 0 : 1)};
  write_all(fd, ar, 2);
  if (authed)
    s.md.user = user;
  else
    log_->error(s.inbound_tag(), "process connection from " + peer_of(fd).value_or(Endpoint{}).str() +
                                     ": socks5: authentication failed, username=" + user, &s.cl);
  return authed;
}

bool Kernel::read_socks5(Session& s) {
  int fd = s.client.get();
  s.kind = Session::Kind::socks5;
  // Must come first, as the client sends its request only after the method has been settled.
  if (!socks5_authenticate(s)) return false;
  unsigned char req[4];
  if (!read_exact(fd, req, 4) || req[0] != 5) return false;
  std::string host;
  bool addr_ok = true;
  // Address type 1 is 4 bytes of IPv4, 4 is 16 bytes of IPv6, and 3 is a length byte followed by a
  // name. An empty name is refused by the host test below.
  if (req[3] == 1 || req[3] == 4) {
    IpAddr a;
    a.v4 = req[3] == 1;
    addr_ok = read_exact(fd, a.b.data(), a.v4 ? 4 : 16);
    host = a.str();
  } else if (req[3] == 3) {
    unsigned char l = 0;
    addr_ok = read_exact(fd, &l, 1);
    host.assign(l, '\0');
    addr_ok = addr_ok && read_exact(fd, host.data(), l);
  } else {
    addr_ok = false;
  }
  unsigned char pb[2];
  addr_ok = addr_ok && read_exact(fd, pb, 2) && !host.empty();
  if (!addr_ok) return false;
  // Checked after the whole request has been read. Reply code 7 means command not supported; the
  // zeros after it are an empty IPv4 address and port.
  if (req[1] != 1) {
    unsigned char rep2[10] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
    write_all(fd, rep2, sizeof rep2);
    log_->error(s.inbound_tag(), "socks5: command " + std::to_string(req[1]) + " is not carried by this kernel", &s.cl);
    return false;
  }
  // The port arrives high byte first: 0x01 0xBB is 443. No success reply is sent yet; it waits for
  // sniff(), answer_dns() or a dialed remote.
  set_destination(s.md, host, static_cast<uint16_t>((pb[0] << 8) | pb[1]));
  return true;
}

bool Kernel::read_socks4(Session& s) {
  int fd = s.client.get();
  s.kind = Session::Kind::socks4;
  unsigned char h[8];
  // The eight bytes are version, command, two of port and four of address. Commands other than 1
  // (connect) are closed without a reply.
  if (!read_exact(fd, h, 8) || h[1] != 1) return false;
  // NUL-terminated fields of at most 255 bytes; a longer one is refused, never read on as the next.
  auto field = [&](std::string& out) {
    char c;
    // Reads byte by byte so that nothing behind the NUL is taken from the socket; those bytes
    // belong to the next field or to the tunnel.
    while (::recv(fd, &c, 1, 0) == 1) {
      if (c == 0) return true;
      // 255 bytes and then the NUL are accepted; a 256th byte before the NUL ends the field with
      // false.
      if (out.size() == 255) return false;
      out.push_back(c);
    }
    return false;
  };
  std::string user, host;
  // An address 0.0.0.x with x not zero is the SOCKS4a sign that a host name follows the user id.
  bool socks4a = h[4] == 0 && h[5] == 0 && h[6] == 0 && h[7] != 0;
  bool user_ok = field(user);
  // The order of the reads is the order on the wire. If the user id fails, the host name is not
  // read, and user_ok lets the log say which one it was.
  if (!user_ok || (socks4a && !field(host))) {
    unsigned char rep[8] = {0, 0x5b, 0, 0, 0, 0, 0, 0};
    write_all(fd, rep, sizeof rep);
    log_->error(s.inbound_tag(), std::string("process connection: socks4: ") + (user_ok ? "host name" : "user id") +
                                     " too long or not terminated", &s.cl);
    return false;
  }
  if (!socks4a) {
    IpAddr a;
    a.v4 = true;
    std::memcpy(a.b.data(), h + 4, 4);
    host = a.str();
  }
  if (host.empty()) return false;
  set_destination(s.md, host, static_cast<uint16_t>((h[2] << 8) | h[3]));
  return true;
}

bool Kernel::http_authenticate(Session& s, const std::string& head) {
  const InboundOptions& in = *s.in;
  if (in.users.empty()) return true;
  std::string v = header_value(head, "Proxy-Authorization");
  if (v.rfind("Basic ", 0) == 0) {
    std::string given = v.substr(6);
    for (auto& u : in.users) {
      // The expected credentials are encoded and compared with the given text, so nothing from the
      // client has to be decoded.
      if (base64(u.username + ":" + u.password) == given) {
        s.md.user = u.username;
        return true;
      }
    }
  }
  // The answer announces the close, so the client has to open a new connection for its next try.
  write_all(s.client.get(), "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
                            "Connection: close\r\nContent-Length: 0\r\n\r\n");
  log_->error(s.inbound_tag(), "process connection: http: authentication failed", &s.cl);
  return false;
}

namespace {

// A plain request for an absolute http:// target: forwarded with the proxy's own headers removed.
bool http_forward_request(const std::string& head, const std::string& rest, std::string& authority, std::string& forward) {
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1), eol = head.find("\r\n");
  std::string method = head.substr(0, sp1);
  std::string target = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = sp2 == std::string::npos ? "HTTP/1.1" : head.substr(sp2 + 1, eol - sp2 - 1);
  // The scheme may be in any case. A target without it, such as "/a", is refused and read_http()
  // answers 400.
  if (to_lower_ascii(target).rfind("http://", 0) != 0) return false;
  std::string after = target.substr(7);
  size_t slash = after.find('/');
  authority = after.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : after.substr(slash);
  // Login data in front of the @ is dropped, so it is neither parsed as a host nor passed on in
  // the request line.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  // head.substr(eol) starts with the line break of the request line, which remove_header() needs
  // to find the first header.
  std::string fwd = method + " " + path + " " + version + head.substr(eol);
  for (const char* h : {"Proxy-Connection", "Proxy-Authorization", "Connection", "Keep-Alive"}) fwd = remove_header(fwd, h);
  // One request per connection: the origin closes after answering.
  fwd.insert(fwd.size() - 2, "Connection: close\r\n");
  forward = fwd + rest;
  return true;
}

}  // namespace

bool Kernel::read_http(Session& s) {
  int fd = s.client.get();
  std::string head;
  if (!read_line_head(fd, head, 65536)) return false;
  // The read may have gone past the head. `rest` keeps those bytes, either a part of the body or
  // early tunnel data, and they travel on in s.forward.
  size_t head_end = head.find("\r\n\r\n") + 4;
  std::string rest = head.substr(head_end);
  head.resize(head_end);
  // Done before the target is parsed, so a client without valid credentials sees 407 even for a
  // malformed target.
  if (!http_authenticate(s, head)) return false;
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  std::string method = head.substr(0, sp1);
  std::string host, authority;
  uint16_t port = 0;
  bool ok = false;
  if (method == "CONNECT") {
    std::string target = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (split_host_port(target, 443, host, port)) {
      s.kind = Session::Kind::http_connect;
      s.forward = rest;
      ok = true;
    }
  } else if (http_forward_request(head, rest, authority, s.forward) && split_host_port(authority, 80, host, port)) {
    s.kind = Session::Kind::http_plain;
    s.md.protocol = "http";
    ok = true;
  }
  if (!ok) {
    // http_forward_request() may have filled this before the host and port turned out to be
    // invalid.
    s.forward.clear();
    write_all(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return false;
  }
  set_destination(s.md, host, port);
  return true;
}

bool Kernel::sniff(Session& s, const RuleAction& a) {
  // The request was already parsed, and its host is the destination.
  if (s.kind == Session::Kind::http_plain) {
    s.md.protocol = "http";
    return true;
  }
  if (s.kind == Session::Kind::udp) return false;
  int fd = s.client.get();
  // The success answer goes out before any remote is dialed. From here on a failed dial can no
  // longer be reported in the proxy protocol, since fail_reply() in serve() does nothing once
  // replied is set.
  if (!s.replied) {
    // The client speaks only after the tunnel is up.
    if (s.kind == Session::Kind::socks5) {
      unsigned char rep[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      write_all(fd, rep, sizeof rep);
    } else if (s.kind == Session::Kind::socks4) {
      unsigned char rep[8] = {0, 0x5a, 0, 0, 0, 0, 0, 0};
      write_all(fd, rep, sizeof rep);
    } else {
      write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    s.replied = true;
  }
  // Bytes in s.forward have left the socket already, so they are examined first. Otherwise the
  // socket is peeked, which leaves the data for the relay.
  std::string data = s.forward;
  // One wait and one peek: a client that stays silent past the timeout is routed without a sniffed
  // protocol.
  if (data.empty() && wait_readable(fd, static_cast<int>(a.sniff_timeout_ms))) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n > 0) data.assign(buf, static_cast<size_t>(n));
  }
  auto allowed = [&](const char* p) {
    return a.sniffers.empty() || std::find(a.sniffers.begin(), a.sniffers.end(), p) != a.sniffers.end();
  };
  if (data.empty()) return false;
  std::string sni = tls_server_name(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (!sni.empty() && allowed("tls")) {
    s.md.protocol = "tls";
    // Stored apart from the destination: it serves rule matching and the resolve action, while
    // serve() still dials the original host.
    s.md.sniffed_domain = to_lower_ascii(sni);
  } else if (allowed("http") && data.find("\r\n") != std::string::npos && data[0] >= 'A' && data[0] <= 'Z' &&
             data.find(" HTTP/1.") != std::string::npos) {
    s.md.protocol = "http";
    std::string host = header_value(data, "Host");
    std::string h;
    uint16_t p = 0;
    // Splitting removes a port, so "example.org:8080" is stored as "example.org".
    if (!host.empty() && split_host_port(host, 80, h, p)) s.md.sniffed_domain = to_lower_ascii(h);
  } else {
    return false;
  }
  log_->debug("router", "sniffed protocol: " + s.md.protocol +
                            (s.md.sniffed_domain.empty() ? "" : ", domain: " + s.md.sniffed_domain), &s.cl);
  return true;
}

Kernel::Decision Kernel::route(Session& s) {
  Decision d;
  // Rules run in order. route, bypass, reject and hijack_dns end the search; sniff, resolve and
  // route_options go on, so later rules can match what they added.
  for (size_t i = 0; i < rules_.size(); ++i) {
    const RouteRule& rr = rules_[i];
    if (!rr.rule.match(s.md, rule_sets_.get())) continue;
    std::string desc = rr.rule.describe();
    std::string text = (desc.empty() ? "" : desc + " ") + "=> " + rr.action.text();
    log_->debug("router", "match[" + std::to_string(i) + "] " + text, &s.cl);
    // Taken from any matching rule, even one that does not end the search; a later match replaces
    // an earlier value.
    if (!rr.action.override_address.empty()) s.override_address = rr.action.override_address;
    if (rr.action.override_port) s.override_port = rr.action.override_port;
    switch (rr.action.type) {
      case ActionType::route:
      case ActionType::bypass:
        d.kind = Decision::route;
        d.out = find_outbound(rr.action.outbound);
        d.rule = text;
        // An unknown outbound turns into a reject and does not fall back to the default, so
        // traffic does not leave by a way the rule did not name.
        if (!d.out) {
          log_->error("connection", "outbound not found: " + rr.action.outbound, &s.cl);
          d.kind = Decision::reject;
        }
        return d;
      case ActionType::reject:
        d.kind = Decision::reject;
        d.rule = text;
        d.reject_method = rr.action.reject_method;
        return d;
      case ActionType::hijack_dns:
        d.kind = Decision::hijack;
        d.rule = text;
        return d;
      case ActionType::sniff:
        // The result is ignored: when nothing is recognized, the search goes on with the next
        // rule.
        sniff(s, rr.action);
        break;
      case ActionType::resolve: {
        std::string host = !s.md.sniffed_domain.empty() ? s.md.sniffed_domain : s.md.domain;
        if (!host.empty()) {
          auto ips = resolve_host(host);
          if (ips) {
            s.md.resolved = *ips;
            // The two strict strategies filter the addresses after the lookup, which can leave the
            // list empty. Other strategies keep the list as it is.
            if (rr.action.resolve_strategy == "ipv4_only")
              std::erase_if(s.md.resolved, [](const IpAddr& a) { return !a.v4; });
            else if (rr.action.resolve_strategy == "ipv6_only")
              std::erase_if(s.md.resolved, [](const IpAddr& a) { return a.v4; });
          } else {
            log_->error("dns", ips.error(), &s.cl);
          }
        }
        break;
      }
      case ActionType::route_options:
        break;
    }
  }
  d.out = default_;
  return d;
}

// Routes the session, dials the outbound, answers the handshake and relays until the connection is
// over. An early return leaves the handshake answered, where one is due, except for the "drop"
// method.
void Kernel::serve(Session& s) {
  int fd = s.client.get();
  Decision d = route(s);
  auto fail_reply = [&](unsigned char socks_code, const char* http) {
    if (s.replied) return;
    s.replied = true;
    if (s.kind == Session::Kind::socks5) {
      unsigned char rep[10] = {5, socks_code, 0, 1, 0, 0, 0, 0, 0, 0};
      write_all(fd, rep, sizeof rep);
    } else if (s.kind == Session::Kind::socks4) {
      unsigned char rep[8] = {0, 0x5b, 0, 0, 0, 0, 0, 0};
      write_all(fd, rep, sizeof rep);
    } else {
      write_all(fd, std::string("HTTP/1.1 ") + http + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
  };
  if (d.kind == Decision::reject) {
    log_->info(s.inbound_tag(), "connection closed: rejected by rule", &s.cl);
    if (d.reject_method != "drop") fail_reply(2, "403 Forbidden");
    if (d.reject_method == "default") {
      // Linger switched on with time 0 makes the later close reset the connection instead of
      // ending it in the normal way.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    return;
  }
  if (d.kind == Decision::hijack) {
    answer_dns(s);
    return;
  }
  if (!d.out) {
    fail_reply(1, "502 Bad Gateway");
    return;
  }
  DialCtx ctx;
  ctx.log = log_.get();
  ctx.conn = &s.cl;
  // A name is dialed in preference to an address, so the outbound gets to resolve it. The
  // overrides then replace host and port independently.
  std::string host = s.md.domain.empty() ? s.md.dest_ip->str() : s.md.domain;
  if (!s.override_address.empty()) host = s.override_address;
  auto remote = d.out->dial(Dest{host, s.override_port.value_or(s.md.dest_port)}, ctx);
  if (!remote) {
    Outbound* leaf = d.out->leaf();
    log_->error("connection", "open connection to " + s.md.destination() + " using " + leaf->log_tag() + ": " + remote.error(), &s.cl);
    // SOCKS5 code 2 means not allowed by the rules, and 5 connection refused.
    fail_reply(d.out->leaf()->type() == "block" ? 2 : 5, "502 Bad Gateway");
    return;
  }
  // The success answer waits for the dialed remote, unless sniff() has sent it already. A plain
  // HTTP client gets none, because the origin's response is its answer.
  if (!s.replied) {
    s.replied = true;
    if (s.kind == Session::Kind::socks5) {
      unsigned char rep[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      write_all(fd, rep, sizeof rep);
    } else if (s.kind == Session::Kind::socks4) {
      unsigned char rep[8] = {0, 0x5a, 0, 0, 0, 0, 0, 0};
      write_all(fd, rep, sizeof rep);
    } else if (s.kind == Session::Kind::http_connect) {
      write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    }
  }
  auto t = std::make_shared<Tracked>();
  t->id = uuid4();
  t->md = s.md;
  t->type = s.in->type + (s.in->tag.empty() ? "" : "/" + s.in->tag);
  t->chains = ctx.chains;
  t->rule = d.rule;
  t->outbound_type = d.out->leaf()->type();
  t->client_fd = fd;
  t->remote_fd = remote->get();
  if (!s.forward.empty()) {
    // The stored bytes must reach the remote before the relay copies newer ones. A failure here
    // returns before the tracker knows the connection, so there is nothing to remove.
    if (!write_all(remote->get(), s.forward)) return;
    t->up += s.forward.size();
    tracker_.total_up += s.forward.size();
  }
  // Added before the client leaves the other set, so at every moment at least one of them holds
  // the connection.
  tracker_.add(t);
  untrack_client(fd);  // the tracker closes it from here on
  relay(fd, remote->get(), t->up, t->down, &tracker_.total_up, &tracker_.total_down);
  // Runs while `remote` and the session are still in scope, so the entry goes before the
  // descriptors it names are given up.
  tracker_.remove(t->id);
}

namespace {

// High byte first, as DNS wants it: 443 becomes 0x01 0xBB.
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

// A and AAAA answered from the system resolver; other types get an empty NOTIMP answer.
std::optional<std::string> dns_answer(const std::string& q, std::string& name, uint16_t& qtype) {
  // The DNS header takes 12 bytes, and the first question starts behind it.
  if (q.size() < 12) return std::nullopt;
  size_t p = 12;
  while (p < q.size() && q[p] != 0) {
    size_t l = static_cast<uint8_t>(q[p]);
    // Labels are at most 63 bytes long. A compression pointer starts at 0xC0 = 192, so it is
    // refused by the same test.
    if (l > 63 || p + 1 + l > q.size()) return std::nullopt;
    if (!name.empty()) name += ".";
    name += q.substr(p + 1, l);
    p += 1 + l;
  }
  // Five bytes must remain: the zero that ends the name, two of type and two of class. This also
  // catches a name that ran to the end of the data without its zero.
  if (p + 5 > q.size()) return std::nullopt;
  qtype = static_cast<uint16_t>((static_cast<uint8_t>(q[p + 1]) << 8) | static_cast<uint8_t>(q[p + 2]));
  std::string question = q.substr(12, p + 5 - 12);
  std::vector<IpAddr> answers;
  bool failed = false;
  if (qtype == 1 || qtype == 28) {
    auto ips = resolve_host(name);
    if (ips) {
      for (auto& a : *ips)
        if (a.v4 == (qtype == 1)) answers.push_back(a);
    } else {
      failed = true;
    }
  }
  std::string r = q.substr(0, 2);
  // 0x8180 marks a response with recursion desired and available. A failed lookup adds code 3 (no
  // such name) and an unsupported type code 4.
  uint16_t flags = 0x8180 | (failed ? 3 : (qtype == 1 || qtype == 28) ? 0 : 4);
  put16(r, flags);
  put16(r, 1);
  put16(r, static_cast<uint16_t>(answers.size()));
  put16(r, 0);
  put16(r, 0);
  r += question;
  for (auto& a : answers) {
    // A pointer to offset 12, where the question's name starts, saves repeating the name in each
    // record.
    put16(r, 0xc00c);
    put16(r, qtype);
    put16(r, 1);
    // A time to live of 60 seconds. The explicit length is needed because the text starts with a
    // zero byte and would otherwise count as empty.
    r += std::string("\0\0\0\x3c", 4);
    put16(r, a.v4 ? 4 : 16);
    r.append(reinterpret_cast<const char*>(a.b.data()), a.v4 ? 4 : 16);
  }
  return r;
}

}  // namespace

void Kernel::udp_loop(const InboundOptions& in, int fd) {
  std::string tag = "inbound/" + in.type + "[" + in.tag + "]";
  // Larger than any UDP payload, so a datagram is not cut.
  std::vector<char> buf(65536);
  auto local = local_of(fd);
  while (!stopping_) {
    // Waking every 200 ms lets the loop notice stopping_ when no packet comes.
    if (!wait_readable(fd, 200)) continue;
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    // A datagram gets a session and a routing decision of its own; nothing is kept between
    // packets.
    Session s;
    s.in = &in;
    s.kind = Session::Kind::udp;
    s.replied = true;
    s.cl.id = next_conn_id_.fetch_add(0x9E3779B1u) & 0x7fffffffu;
    s.md.inbound_tag = in.tag;
    s.md.inbound_type = in.type;
    s.md.network = "udp";
    s.md.clash_mode = clash_mode();
    std::string host = !in.override_address.empty() ? in.override_address : local ? local->ip.str() : "";
    set_destination(s.md, host, in.override_port.value_or(local ? local->port : 0));
    log_->info(tag, "inbound packet connection to " + s.md.destination(), &s.cl);
    Decision d = route(s);
    if (d.kind != Decision::hijack) {
      log_->error("connection", "open packet connection to " + s.md.destination() + ": udp is not carried by this kernel", &s.cl);
      continue;
    }
    std::string name;
    uint16_t qtype = 0;
    // The lookup runs in this loop, so later datagrams wait until it is done.
    auto answer = dns_answer(std::string(buf.data(), static_cast<size_t>(n)), name, qtype);
    if (!answer) continue;
    ::sendto(fd, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    log_->info("dns", "exchanged " + name + " " + dns_type_name(qtype), &s.cl);
  }
}

// DNS over the hijacked stream.
void Kernel::answer_dns(Session& s) {
  int fd = s.client.get();
  // No remote is dialed for hijacked DNS, so the success answer is sent at once. A plain HTTP
  // request is not a DNS stream and gets 400.
  if (!s.replied) {
    s.replied = true;
    if (s.kind == Session::Kind::socks5) {
      unsigned char rep[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      write_all(fd, rep, sizeof rep);
    } else if (s.kind == Session::Kind::socks4) {
      unsigned char rep[8] = {0, 0x5a, 0, 0, 0, 0, 0, 0};
      write_all(fd, rep, sizeof rep);
    } else if (s.kind == Session::Kind::http_connect) {
      write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      write_all(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
  }
  set_timeout(fd, 10000);
  std::string buf = s.forward;
  while (!stopping_) {
    // The length of the next message with its two-byte prefix, worked out anew as the buffer
    // grows. It needs two bytes in `buf`, so the loop below tests the size first.
    auto want = [&]() { return 2 + ((static_cast<size_t>(static_cast<uint8_t>(buf[0])) << 8) | static_cast<uint8_t>(buf[1])); };
    while (buf.size() < 2 || buf.size() < want()) {
      char tmp[2048];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    size_t len = (static_cast<uint8_t>(buf[0]) << 8) | static_cast<uint8_t>(buf[1]);
    std::string q = buf.substr(2, len);
    // Only the handled query is removed; a further one that came in the same read stays for the
    // next round.
    buf.erase(0, 2 + len);
    std::string name;
    uint16_t qtype = 0;
    auto answer = dns_answer(q, name, qtype);
    // A malformed query ends the stream, whereas udp_loop() just drops the datagram.
    if (!answer) return;
    std::string& r = *answer;
    std::string out;
    put16(out, static_cast<uint16_t>(r.size()));
    out += r;
    if (!write_all(fd, out)) return;
    log_->info("dns", "exchanged " + name + " " + dns_type_name(qtype), &s.cl);
  }
}

}  // namespace zephlin::kernel
