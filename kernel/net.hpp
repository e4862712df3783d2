#pragma once
// Blocking TCP plumbing: dialling with a deadline, listening, exact reads and the relay.
#include "util/fd.hpp"
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/rules.hpp"
#include "util/result.hpp"

namespace zephlin::kernel {

using util::Fd;

struct Endpoint {
  IpAddr ip;
  uint16_t port = 0;
  std::string str() const;  // "1.2.3.4:80" or "[::1]:80"
};

// Resolves (system resolver) and connects; the error text names the address like the kernel's dialer.
util::Result<Fd> dial_tcp(const std::string& host, uint16_t port, int timeout_ms);
util::Result<std::vector<IpAddr>> resolve_host(const std::string& host);

// Listens on addr:port (port 0 picks one); `bound` receives the port in use.
util::Result<Fd> listen_tcp(const std::string& addr, uint16_t port, uint16_t* bound);

// A UDP socket bound to addr:port.
util::Result<Fd> listen_udp(const std::string& addr, uint16_t port);

bool write_all(int fd, const void* data, size_t n);
inline bool write_all(int fd, std::string_view s) { return write_all(fd, s.data(), s.size()); }
bool read_exact(int fd, void* data, size_t n);
// Waits until fd is readable; false on timeout.
bool wait_readable(int fd, int timeout_ms);

std::optional<Endpoint> peer_of(int fd);
std::optional<Endpoint> local_of(int fd);

// Copies both directions until both ends close; counts bytes as they pass.
// `up` counts client->remote, `down` remote->client.
void relay(int client, int remote, std::atomic<uint64_t>& up, std::atomic<uint64_t>& down,
           std::atomic<uint64_t>* total_up, std::atomic<uint64_t>* total_down);

}  // namespace zephlin::kernel
