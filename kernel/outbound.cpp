/*
 * Implements the ways a connection can leave the kernel, and the URL test that times them. dial()
 * takes a destination and returns a socket ready for payload: a proxy outbound first reaches its
 * server, directly or through its detour, and then completes the handshake on that socket. link()
 * must run once for each outbound before dialling, since it turns configured tags into pointers.
 * Groups delegate to their current member, which a selection or a test round changes under the
 * group's mutex. DialCtx.chains collects the tags on the way.
 */
#include "kernel/outbound.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

namespace zephlin::kernel {

// A colon in the host marks an IPv6 literal, which needs brackets to keep its last group apart
// from the port.
std::string Dest::str() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Padded base64 in the standard alphabet: "a:b" gives "YTpi" and "a:" gives "YTo=".
std::string base64(std::string_view s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the neighbouring
    // bits.
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (i + 1 == s.size()) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

std::string Outbound::display_type() const { return outbound_display_name(opts_.type, opts_.endpoint); }

// HTTP CONNECT carries TCP only, whatever the network option says.
bool Outbound::udp() const {
  if (opts_.type == "http") return false;
  return opts_.network != "tcp";
}

// Returns a copy made under the lock, so a test that stores a new record can't change it while it
// is being read.
std::optional<DelayRecord> Outbound::history() {
  std::lock_guard<std::mutex> lock(history_mu_);
  return history_;
}

void Outbound::set_history(std::optional<DelayRecord> r) {
  std::lock_guard<std::mutex> lock(history_mu_);
  history_ = r;
}

// An unknown tag leaves detour_ as it was. The pointer isn't owned, so the outbounds in the map
// must live as long as this one.
void Outbound::link(const std::map<std::string, Outbound*>& all) {
  if (!opts_.detour.empty()) {
    auto it = all.find(opts_.detour);
    if (it != all.end()) detour_ = it->second;
  }
}

util::Result<Fd> Outbound::dial_server(DialCtx& ctx) {
  // The outbound's own connect timeout goes before the caller's when this outbound dials by
  // itself.
  int timeout = opts_.connect_timeout_ms ? static_cast<int>(*opts_.connect_timeout_ms) : ctx.timeout_ms;
  if (detour_) {
    // The detour gets a copy with an empty chain, so its tags don't show up among those of the
    // connection being served.
    DialCtx inner = ctx;
    inner.chains.clear();
    return detour_->dial(Dest{opts_.server, opts_.server_port}, inner);
  }
  return dial_tcp(opts_.server, opts_.server_port, timeout);
}

namespace {

// Connects to the destination itself, or hands it to the detour unchanged, with no handshake of
// its own.
class DirectOutbound : public Outbound {
 public:
  using Outbound::Outbound;
  util::Result<Fd> dial(const Dest& d, DialCtx& ctx) override {
    ctx.chains.push_back(tag());
    if (ctx.log) ctx.log->info(log_tag(), "outbound connection to " + d.str(), ctx.conn);
    if (detour_) {
      DialCtx inner = ctx;
      inner.chains.clear();
      return detour_->dial(d, inner);
    }
    int timeout = opts_.connect_timeout_ms ? static_cast<int>(*opts_.connect_timeout_ms) : ctx.timeout_ms;
    return dial_tcp(d.host, d.port, timeout);
  }
};

class BlockOutbound : public Outbound {
 public:
  using Outbound::Outbound;
  util::Result<Fd> dial(const Dest& d, DialCtx& ctx) override {
    // The tag is recorded before the refusal, so the chain still shows which outbound blocked the
    // connection.
    ctx.chains.push_back(tag());
    if (ctx.log) ctx.log->info(log_tag(), "blocked connection to " + d.str(), ctx.conn);
    return util::err("blocked");
  }
};

// Kept for check and the API; a connection through it fails.
class ForeignOutbound : public Outbound {
 public:
  using Outbound::Outbound;
  util::Result<Fd> dial(const Dest&, DialCtx& ctx) override {
    ctx.chains.push_back(tag());
    return util::err(opts_.type + (opts_.endpoint ? " endpoint" : " outbound") + " is not carried by this kernel");
  }
};

// Speaks SOCKS4, 4a or 5 by the version option, where any value but "4" and "4a" means 5. The
// socket is returned only after the server's complete reply has been read.
class SocksOutbound : public Outbound {
 public:
  using Outbound::Outbound;
  util::Result<Fd> dial(const Dest& d, DialCtx& ctx) override {
    ctx.chains.push_back(tag());
    if (ctx.log) ctx.log->info(log_tag(), "outbound connection to " + d.str(), ctx.conn);
    auto fd = dial_server(ctx);
    if (!fd) return fd;
    int s = fd->get();
    auto fail = [&](const std::string& why) { return util::err("socks: " + why); };
    if (opts_.version == "4" || opts_.version == "4a") {
      auto ip = IpAddr::parse(d.host);
      // Version 4, command CONNECT, then the port with its high byte first: 443 becomes 1, 187.
      std::string req = {4, 1, char(d.port >> 8), char(d.port & 0xff)};
      if (ip && ip->v4) {
        req.append(reinterpret_cast<const char*>(ip->b.data()), 4);
      } else {
        // SOCKS4 has no field for a name, so it is resolved here and the first IPv4 address is
        // used. An IPv6 destination ends in the error below.
        if (opts_.version == "4") {
          auto ips = resolve_host(d.host);
          if (!ips) return util::err(ips.error());
          const IpAddr* v4 = nullptr;
          for (auto& a : *ips)
            if (a.v4 && !v4) v4 = &a;
          if (!v4) return fail("no IPv4 address for " + d.host);
          req.append(reinterpret_cast<const char*>(v4->b.data()), 4);
        } else {
          req.append("\0\0\0\1", 4);
        }
      }
      req += opts_.username;
      req.push_back('\0');
      if (opts_.version == "4a" && !(ip && ip->v4)) {
        req += d.host;
        req.push_back('\0');
      }
      if (!write_all(s, req)) return fail("write request");
      unsigned char rep[8];
      if (!read_exact(s, rep, 8)) return fail("read response");
      // 0x5a is the SOCKS4 code for a granted request.
      if (rep[1] != 0x5a) return fail("request rejected, code " + std::to_string(rep[1]));
      return fd;
    }
    // Offers password authentication only if credentials are configured; "no authentication" is
    // offered either way, and the server picks.
    bool auth = !opts_.username.empty() || !opts_.password.empty();
    // The lengths are passed explicitly because both greetings contain zero bytes, where a plain C
    // string would stop.
    std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (!write_all(s, hello)) return fail("write greeting");
    unsigned char m[2];
    if (!read_exact(s, m, 2) || m[0] != 5) return fail("bad greeting response");
    if (m[1] == 0x02) {
      std::string up = {1, char(opts_.username.size())};
      up += opts_.username;
      up.push_back(char(opts_.password.size()));
      up += opts_.password;
      if (!write_all(s, up)) return fail("write authentication");
      unsigned char r[2];
      // The second byte is the status, and zero alone means accepted.
      if (!read_exact(s, r, 2) || r[1] != 0) return fail("authentication failed");
    } else if (m[1] != 0x00) {
      return fail("no acceptable authentication method");
    }
    std::string req = {5, 1, 0};
    // Names are sent unresolved as address type 3, leaving the lookup to the proxy; literals go as
    // type 1 or 4 in binary.
    auto ip = IpAddr::parse(d.host);
    if (ip && ip->v4) {
      req.push_back(1);
      req.append(reinterpret_cast<const char*>(ip->b.data()), 4);
    } else if (ip) {
      req.push_back(4);
      req.append(reinterpret_cast<const char*>(ip->b.data()), 16);
    } else {
      // The name's length travels in one byte.
      if (d.host.size() > 255) return fail("host name too long");
      req.push_back(3);
      req.push_back(char(d.host.size()));
      req += d.host;
    }
    req.push_back(char(d.port >> 8));
    req.push_back(char(d.port & 0xff));
    if (!write_all(s, req)) return fail("write request");
    unsigned char rep[4];
    if (!read_exact(s, rep, 4) || rep[0] != 5) return fail("bad response");
    if (rep[1] != 0) return fail("request failed, reply code " + std::to_string(rep[1]));
    // The reply ends with an address of varying size and a two-byte port. Both are read and
    // dropped, since leftover bytes would reach the client as payload. A 9-byte name, for example,
    // leaves 9 + 2 = 11 bytes to read.
    size_t skip = rep[3] == 1 ? 4 : rep[3] == 4 ? 16 : 0;
    if (rep[3] == 3) {
      unsigned char l;
      if (!read_exact(s, &l, 1)) return fail("bad response");
      skip = l;
    }
    std::string rest(skip + 2, '\0');
    if (!read_exact(s, rest.data(), rest.size())) return fail("bad response");
    return fd;
  }
};

// Opens a tunnel through an HTTP proxy with CONNECT; the socket carries raw payload once the proxy
// has answered 200.
class HttpOutbound : public Outbound {
 public:
  using Outbound::Outbound;
  util::Result<Fd> dial(const Dest& d, DialCtx& ctx) override {
    ctx.chains.push_back(tag());
    if (ctx.log) ctx.log->info(log_tag(), "outbound connection to " + d.str(), ctx.conn);
    // Refused before connecting, so no credentials go out in plain text to a server configured for
    // TLS.
    if (opts_.tls) return util::err("TLS in the http outbound is not carried by this kernel");
    auto fd = dial_server(ctx);
    if (!fd) return fd;
    std::string target = d.str();
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!opts_.username.empty() || !opts_.password.empty())
      req += "Proxy-Authorization: Basic " + base64(opts_.username + ":" + opts_.password) + "\r\n";
    for (auto& [k, v] : opts_.headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    if (!write_all(fd->get(), req)) return util::err("http: write request");
    std::string head;
    char c;
    // Reads one byte at a time, because anything after the blank line already belongs to the
    // tunnel and couldn't be put back.
    while (head.size() < 16384) {
      if (::recv(fd->get(), &c, 1, 0) != 1) return util::err("http: unexpected EOF");
      head.push_back(c);
      if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 are the code.
    size_t sp = head.find(' ');
    std::string code = sp == std::string::npos ? "" : head.substr(sp + 1, 3);
    if (code != "200") return util::err("http: unexpected status: " + head.substr(sp + 1, head.find("\r\n") - sp - 1));
    return fd;
  }
};

}  // namespace

// Keeps the members in configured order and skips unknown tags. It appends without taking mu_, so
// it must run once, before other threads use the group.
void GroupOutbound::link(const std::map<std::string, Outbound*>& all) {
  Outbound::link(all);
  for (auto& m : opts_.members) {
    auto it = all.find(m);
    if (it != all.end()) members_.push_back(it->second);
  }
  // A selector starts with its configured default, or else its first member. Other group types get
  // their choice from apply_round.
  if (opts_.type == "selector") {
    selected_ = !opts_.default_member.empty() ? opts_.default_member : (members_.empty() ? "" : members_[0]->tag());
  }
}

// Falls back to the first member when the stored tag names none, so the result is null only for a
// group without members.
Outbound* GroupOutbound::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto* m : members_)
    if (m->tag() == selected_) return m;
  return members_.empty() ? nullptr : members_[0];
}

// Gives the stored tag, which may be empty or unknown while current() is already falling back to
// the first member.
std::string GroupOutbound::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return selected_;
}

// A tag that isn't a member returns false and leaves the choice as it was.
bool GroupOutbound::select(const std::string& tag) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto* m : members_) {
    if (m->tag() == tag) {
      selected_ = tag;
      return true;
    }
  }
  return false;
}

// Picks a member from one round of tests, where a tag missing from delays counts as not having
// answered. If nobody answered, the previous choice stays.
void GroupOutbound::apply_round(const std::map<std::string, int>& delays) {
  std::lock_guard<std::mutex> lock(mu_);
  auto delay_of = [&](const std::string& t) -> std::optional<int> {
    auto it = delays.find(t);
    if (it == delays.end()) return std::nullopt;
    return it->second;
  };
  auto cur = delay_of(selected_);
  std::string best = selected_;
  int best_delay = cur ? *cur : INT32_MAX;
  for (auto* m : members_) {
    auto d = delay_of(m->tag());
    if (!d) continue;
    // The current choice gave no delay, so the lowest one wins without tolerance; on a tie the
    // earlier member stays.
    if (!cur) {
      if (*d < best_delay) {
        best = m->tag();
        best_delay = *d;
      }
    } else if (*d + opts_.tolerance_ms < best_delay) {
      best = m->tag();
      best_delay = *d;
    }
  }
  // Nothing was chosen before and nobody answered, so the group still gets a definite choice.
  if (best.empty() && !members_.empty()) best = members_[0]->tag();
  selected_ = best;
}

util::Result<Fd> GroupOutbound::dial(const Dest& d, DialCtx& ctx) {
  // current() releases the lock before the dial, so a slow connection doesn't hold up select() or
  // apply_round().
  Outbound* m = current();
  if (!m) return util::err("no member in " + log_tag());
  auto r = m->dial(d, ctx);
  // Added after the member's own tags, so the chain runs from the inside out: member "a" in group
  // "g" gives a, g. A failed dial is recorded too.
  ctx.chains.push_back(tag());
  return r;
}

bool GroupOutbound::udp() const {
  Outbound* m = current();
  return m ? m->udp() : true;
}

// Follows nested groups down to the outbound in use; an empty group returns itself. The recursion
// ends only if no group contains itself through its members.
Outbound* GroupOutbound::leaf() {
  Outbound* m = current();
  return m ? m->leaf() : this;
}

// Apart from GroupOutbound these classes are local to this source file, so other code creates them
// through these functions.
std::unique_ptr<Outbound> make_direct_outbound(const OutboundOptions& o) { return std::make_unique<DirectOutbound>(o); }
std::unique_ptr<Outbound> make_block_outbound(const OutboundOptions& o) { return std::make_unique<BlockOutbound>(o); }
std::unique_ptr<Outbound> make_socks_outbound(const OutboundOptions& o) { return std::make_unique<SocksOutbound>(o); }
std::unique_ptr<Outbound> make_http_outbound(const OutboundOptions& o) { return std::make_unique<HttpOutbound>(o); }
std::unique_ptr<Outbound> make_group_outbound(const OutboundOptions& o) { return std::make_unique<GroupOutbound>(o); }
std::unique_ptr<Outbound> make_foreign_outbound(const OutboundOptions& o) { return std::make_unique<ForeignOutbound>(o); }

std::optional<UrlParts> split_url(const std::string& url) {
  UrlParts u;
  size_t p = url.find("://");
  if (p == std::string::npos) return std::nullopt;
  u.scheme = to_lower_ascii(url.substr(0, p));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string rest = url.substr(p + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  // A query or fragment may follow the host directly, but a request line needs a path that starts
  // with a slash.
  if (u.path[0] != '/') u.path = "/" + u.path;
  if (auto hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  u.port = u.scheme == "https" ? 443 : 80;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      // Anything but a colon after the bracket becomes an empty port, which the next check
      // refuses.
      std::string port = authority[close + 1] == ':' ? authority.substr(close + 2) : "";
      // The checks run in this order so that stoi sees only one to five digits and can't throw or
      // overflow.
      if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoi(port) > 65535)
        return std::nullopt;
      u.port = static_cast<uint16_t>(std::stoi(port));
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
      std::string port = authority.substr(colon + 1);
      if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoi(port) > 65535)
        return std::nullopt;
      u.port = static_cast<uint16_t>(std::stoi(port));
      u.host = authority.substr(0, colon);
    } else {
      u.host = authority;
    }
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

namespace {

void set_deadline(int fd, int ms) {
  // A zero timeval would mean no timeout at all, so an exhausted budget becomes 1 ms. As an
  // example of the split, 1500 ms becomes 1 s and 500000 us.
  if (ms < 1) ms = 1;
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

// One verifying client context for every test: loading the system's certificates is the dear part.
SSL_CTX* client_tls() {
  // A function-local static is initialised exactly once even when parallel tests get here
  // together, and it stays until the process ends.
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return c;
  }();
  return ctx;
}

}  // namespace

// Times one HEAD request through the outbound, from before the dial until the response header is
// complete, so proxy and TLS handshakes count towards the delay. The time budget covers the whole
// test, and what the dial uses up is no longer there for the exchange.
DelayResult url_test(Outbound& o, const std::string& url, int timeout_ms,
                     const std::map<std::string, ScriptedDelay>& scripted) {
  DelayResult r;
  Outbound* leaf = o.leaf();
  // A scripted result for the leaf replaces the network entirely, before the URL is even parsed.
  // Delays below 1 are raised to 1, as for measured ones.
  if (auto it = scripted.find(leaf->tag()); it != scripted.end()) {
    if (it->second.kind == ScriptedDelay::delay) {
      r.ok = true;
      r.delay = std::max(1, it->second.ms);
    } else if (it->second.kind == ScriptedDelay::timeout) {
      r.timed_out = true;
      r.error = "timeout";
    } else {
      r.error = "scripted failure";
    }
    return r;
  }
  auto u = split_url(url);
  if (!u) {
    r.error = "invalid url: " + url;
    return r;
  }
  if (timeout_ms <= 0) {
    r.timed_out = true;
    r.error = "timeout";
    return r;
  }
  auto start = std::chrono::steady_clock::now();
  auto remaining = [&]() {
    return timeout_ms - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  DialCtx ctx;
  ctx.timeout_ms = timeout_ms;
  auto fd = o.dial(Dest{u->host, u->port}, ctx);
  // Tells a timeout from other failures by the budget alone and leaves the error text as it is.
  auto mark_timeout = [&]() {
    if (remaining() <= 0) r.timed_out = true;
  };
  if (!fd) {
    r.error = fd.error();
    mark_timeout();
    return r;
  }
  if (remaining() <= 0) {
    r.timed_out = true;
    r.error = "timeout";
    return r;
  }
  // Limits each send and receive to what the dial left over: 1200 ms spent out of 5000 leaves
  // 3800.
  set_deadline(fd->get(), remaining());
  std::string req = "HEAD " + u->path + " HTTP/1.1\r\nHost: " + u->host +
                    "\r\nUser-Agent: zephlin-core\r\nConnection: close\r\n\r\n";
  std::string head;
  if (u->scheme == "https") {
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(client_tls()));
    // The descriptor still belongs to fd; freeing the SSL object doesn't close it.
    SSL_set_fd(ssl.get(), fd->get());
    // The first call names the host to the server so it can choose a certificate, the second makes
    // verification compare that name. Without the second, a valid certificate for another host
    // would pass.
    SSL_set_tlsext_host_name(ssl.get(), u->host.c_str());
    SSL_set1_host(ssl.get(), u->host.c_str());
    if (SSL_connect(ssl.get()) != 1) {
      r.error = "tls handshake failed";
      mark_timeout();
      return r;
    }
    if (SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())) <= 0) {
      r.error = "write request";
      mark_timeout();
      return r;
    }
    char buf[1024];
    // Stops at the end of the header or at the size cap; an error or early close just ends the
    // loop, and the check below judges what arrived.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
  } else {
    if (!write_all(fd->get(), req)) {
      r.error = "write request";
      mark_timeout();
      return r;
    }
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
  }
  // The status code isn't looked at: a complete header of any status shows that the path works.
  if (head.rfind("HTTP/", 0) != 0 || head.find("\r\n\r\n") == std::string::npos) {
    r.error = "no response";
    mark_timeout();
    return r;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  r.ok = true;
  // A loopback answer can take under a millisecond; it still counts as answered.
  r.delay = static_cast<int>(std::clamp<long long>(elapsed, 1, 65535));
  return r;
}

}  // namespace zephlin::kernel
