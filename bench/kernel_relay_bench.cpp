// Relay throughput of the stand-in kernel's mixed inbound, beside a plain loopback copy, and the
// time to an answer's first byte through its SOCKS and CONNECT tunnels.
// ZEPHLIN_BENCH_RELAY_BYTES sets the bytes per iteration (default 1 GiB).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "kernel/kernel.hpp"

namespace zk = zephlin::kernel;

namespace {

// Times bulk copies and first-byte round trips over loopback, with the kernel, its clients and its
// peers all in this process. Sink and Echo are the far ends, SocksServer is the upstream proxy,
// and start_kernel joins them through two mixed inbounds with different routes. Each iteration
// opens its own connection and closes it, so set-up counts in the time. The peers are built before
// the kernel and destroyed after it stops, because their destructors wait for workers that run
// until their connection ends.
uint64_t bytes_per_iteration() {
  const char* v = std::getenv("ZEPHLIN_BENCH_RELAY_BYTES");
  if (v && *v) return std::strtoull(v, nullptr, 10);
  return 1ULL << 30;
}

// Reads and drops everything; each connection runs on its own thread.
class Sink {
 public:
  Sink() {
    // Port 0 lets the system pick a free port, which comes back through port_ for the clients to
    // dial.
    auto fd = zk::listen_tcp("127.0.0.1", 0, &port_);
    fd_ = fd->release();
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        workers_.emplace_back([c] {
          std::vector<char> buf(256 * 1024);
          while (::recv(c, buf.data(), buf.size(), 0) > 0) {
          }
          ::close(c);
        });
      }
    });
  }
  // The shutdown makes the blocked accept fail, which ends the accept loop. That thread is joined
  // before workers_ is walked, since it appends to the vector, and the descriptor is closed last
  // so that its number can't be reused while accept still holds it.
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  // Grows by one thread per connection; they are joined only in the destructor.
  std::vector<std::thread> workers_;
};

// Sends back what each connection writes.
class Echo {
 public:
  Echo() {
    auto fd = zk::listen_tcp("127.0.0.1", 0, &port_);
    fd_ = fd->release();
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        workers_.emplace_back([c] {
          char buf[4096];
          ssize_t n;
          while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) zk::write_all(c, buf, static_cast<size_t>(n));
          ::close(c);
        });
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// A SOCKS5 server without authentication that dials the target itself.
class SocksServer {
 public:
  SocksServer() {
    auto fd = zk::listen_tcp("127.0.0.1", 0, &port_);
    fd_ = fd->release();
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        workers_.emplace_back([c] { serve(c); });
      }
    });
  }
  ~SocksServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  static void serve(int c) {
    // The greeting is a version byte and a count of methods. The methods are read only to clear
    // them from the stream; the answer picks method 0, no authentication.
    unsigned char g[2];
    zk::read_exact(c, g, 2);
    std::string m(g[1], '\0');
    zk::read_exact(c, m.data(), m.size());
    unsigned char ok[2] = {5, 0};
    zk::write_all(c, ok, 2);
    unsigned char req[4];
    zk::read_exact(c, req, 4);
    std::string host;
    // Type 1 is followed by four raw address bytes; the other branch reads a name as one length
    // byte and that many characters.
    if (req[3] == 1) {
      zk::IpAddr a;
      zk::read_exact(c, a.b.data(), 4);
      host = a.str();
    } else {
      unsigned char l;
      zk::read_exact(c, &l, 1);
      host.assign(l, '\0');
      zk::read_exact(c, host.data(), l);
    }
    unsigned char pb[2];
    zk::read_exact(c, pb, 2);
    // The port comes high byte first: 0x1f, 0x90 gives 31 * 256 + 144 = 8080.
    auto remote = zk::dial_tcp(host, static_cast<uint16_t>((pb[0] << 8) | pb[1]), 2000);
    unsigned char rep[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    zk::write_all(c, rep, sizeof rep);
    std::atomic<uint64_t> up{0}, down{0};
    if (remote) zk::relay(c, remote->get(), up, down, nullptr, nullptr);
    ::close(c);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Sends `n` bytes, half-closes and waits for the far end to close.
void push(int fd, uint64_t n) {
  std::vector<char> buf(256 * 1024, 'z');
  uint64_t left = n;
  while (left > 0) {
    // The last chunk may be short: 300,000 bytes go out as 262,144 and 37,856. The default 1 GiB
    // makes 4,096 full chunks.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (!zk::write_all(fd, buf.data(), chunk)) break;
    left -= chunk;
  }
  ::shutdown(fd, SHUT_WR);
  char tmp[256];
  // Sink closes only after it has read to the end of the stream, so this wait makes the time cover
  // delivery and not just the filling of socket buffers.
  while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
  }
}

std::unique_ptr<zk::Kernel> start_kernel(uint16_t socks_port) {
  // Both inbounds listen on port 0, so callers ask inbound_port for the real one by tag.
  // Connections from socks-in match the one rule and go to the upstream proxy; those from
  // direct-in fall through to final.
  nlohmann::ordered_json cfg = {
      {"log", {{"level", "warn"}}},
      {"inbounds", {{{"type", "mixed"}, {"tag", "direct-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}},
                    {{"type", "mixed"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}}},
      {"outbounds", {{{"type", "direct"}, {"tag", "direct"}},
                     {{"type", "socks"}, {"tag", "upstream"}, {"server", "127.0.0.1"}, {"server_port", socks_port}}}},
      {"route", {{"rules", {{{"inbound", "socks-in"}, {"action", "route"}, {"outbound", "upstream"}}}}, {"final", "direct"}}},
  };
  auto c = zk::decode_config(cfg, "bench.json");
  zk::Kernel::Options o;
  o.color = false;
  // Swallows the kernel's log lines, which would otherwise mix with the benchmark's output.
  o.line_sink = [](const std::string&) {};
  auto k = zk::Kernel::create(std::get<zk::Config>(std::move(c)), std::move(o));
  // std::get throws std::bad_variant_access if create returned its other alternative, so a
  // rejected set-up ends the run here.
  auto kernel = std::move(std::get<std::unique_ptr<zk::Kernel>>(k));
  (void)kernel->start();
  return kernel;
}

// Returns a bare descriptor that the caller must close. The answer's head is read byte by byte to
// stop right after the blank line, leaving any tunnelled data for the caller.
int open_tunnel(uint16_t proxy_port, uint16_t target_port) {
  auto fd = zk::dial_tcp("127.0.0.1", proxy_port, 2000);
  int s = fd->release();
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(target_port) + " HTTP/1.1\r\n\r\n";
  zk::write_all(s, req);
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(s, &c, 1, 0) == 1) head.push_back(c);
  return s;
}

// A SOCKS5 CONNECT to 127.0.0.1:target_port through the mixed inbound.
int open_socks_tunnel(uint16_t proxy_port, uint16_t target_port) {
  auto fd = zk::dial_tcp("127.0.0.1", proxy_port, 2000);
  int s = fd->release();
  unsigned char m[2], rep[10];
  // The length is given because the text holds a zero byte, which would end it early as a C
  // string.
  zk::write_all(s, "\x05\x01\x00", 3);
  zk::read_exact(s, m, 2);
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req.push_back(static_cast<char>(target_port >> 8));
  req.push_back(static_cast<char>(target_port & 0xff));
  zk::write_all(s, req);
  // All ten bytes of the reply have to be taken here, or first_byte would count a leftover one as
  // the start of the answer.
  zk::read_exact(s, rep, sizeof rep);
  return s;
}

// From the request to the first byte of the answer, tunnel set-up included: the client writes once
// the tunnel is up and then waits, as a browser does.
void first_byte(benchmark::State& state, bool socks) {
  Echo echo;
  // No traffic reaches it, as first_byte uses direct-in; the configuration still needs a port for
  // its socks outbound.
  SocksServer unused;
  auto k = start_kernel(unused.port());
  uint16_t port = *k->inbound_port("direct-in");
  for (auto _ : state) {
    int s = socks ? open_socks_tunnel(port, echo.port()) : open_tunnel(port, echo.port());
    zk::write_all(s, "GET / HTTP/1.1\r\n\r\n");
    char c;
    benchmark::DoNotOptimize(::recv(s, &c, 1, 0));
    ::close(s);
  }
  k->stop();
}

void BM_FirstByteThroughSocks(benchmark::State& state) { first_byte(state, true); }
void BM_FirstByteThroughConnect(benchmark::State& state) { first_byte(state, false); }

void BM_PlainLoopbackCopy(benchmark::State& state) {
  Sink sink;
  uint64_t n = bytes_per_iteration();
  for (auto _ : state) {
    auto fd = zk::dial_tcp("127.0.0.1", sink.port(), 2000);
    push(fd->get(), n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Relays through the inbound named by the tag: "direct-in" dials the sink itself, "socks-in" goes
// through the socks outbound first.
void relay_through(benchmark::State& state, const char* inbound) {
  Sink sink;
  SocksServer socks;
  auto k = start_kernel(socks.port());
  uint64_t n = bytes_per_iteration();
  for (auto _ : state) {
    // The tag has to be one of the two that start_kernel configures, since the result is
    // dereferenced unchecked.
    int s = open_tunnel(*k->inbound_port(inbound), sink.port());
    push(s, n);
    ::close(s);
  }
  // Counts the payload once, however many loopback hops carry it: two through direct-in, three
  // through socks-in, against one in the plain copy.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  k->stop();
}

void BM_MixedInboundDirect(benchmark::State& state) { relay_through(state, "direct-in"); }
void BM_MixedInboundThroughSocksOutbound(benchmark::State& state) { relay_through(state, "socks-in"); }

}  // namespace

// Much of the work happens on other threads, so wall time, not the calling thread's CPU time, has
// to drive the iteration count and the byte rate.
BENCHMARK(BM_PlainLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MixedInboundDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MixedInboundThroughSocksOutbound)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_FirstByteThroughSocks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstByteThroughConnect)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
