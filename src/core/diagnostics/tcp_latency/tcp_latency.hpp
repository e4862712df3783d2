#pragma once
// One TCP connect sample: the delay measurements of the node tests, net tests and the exit monitor.
#include <cstdint>
#include <string>
#include <utility>

namespace zephlin::platform {
class NetProbe;
}
namespace zephlin::util {
class Clock;
}

namespace zephlin::tcp_latency {

// (ok, elapsed ms): resolves host (literals, bracketed IPv6 too, used as they are), connects to the
// first address.
std::pair<bool, std::uint64_t> tcp_connect_latency(platform::NetProbe& net, const util::Clock& clock,
                                                   const std::string& host, std::uint16_t port, std::uint64_t timeout_ms);

}  // namespace zephlin::tcp_latency
