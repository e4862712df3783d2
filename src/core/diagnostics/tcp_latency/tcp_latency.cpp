/*
 * Measures one TCP connection attempt in milliseconds: the host is resolved, its first address
 * alone is tried, and failure is reported as {false, 0}.
 */
#include "core/diagnostics/tcp_latency/tcp_latency.hpp"

#include <chrono>

#include "platform/net_probe.hpp"
#include "util/time_util.hpp"

namespace zephlin::tcp_latency {

std::pair<bool, std::uint64_t> tcp_connect_latency(platform::NetProbe& net, const util::Clock& clock,
                                                   const std::string& host, std::uint16_t port, std::uint64_t timeout_ms) {
  // The clock starts before the lookup, so the result includes resolution time, while timeout_ms
  // is passed to the connect alone.
  const auto start = clock.steady();
  std::string h = host;
  // "[::1]" becomes "::1"; the size test leaves "[]" as it is.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto addrs = net.resolve(h, port);
  if (!addrs.ok() || addrs->empty()) return {false, 0};
  if (!net.tcp_reachable(addrs->front(), port, std::chrono::milliseconds(timeout_ms))) return {false, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady() - start).count();
  return {true, static_cast<std::uint64_t>(ms)};
}

}  // namespace zephlin::tcp_latency
