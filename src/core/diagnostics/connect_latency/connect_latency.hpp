#pragma once
// The time a TCP connect to a host takes: the one probe of the exit-latency monitor, the net test and
// the node quality test.
#include <cstdint>
#include <string>
#include <utility>

namespace zephlin::platform {
class NetProbe;
}

namespace zephlin::connect_latency {

// (ok, elapsed ms, resolution included): resolves host ("[v6]" taken without its brackets, a literal
// as it is) and connects to the first address once.
std::pair<bool, std::uint64_t> tcp_connect_latency(platform::NetProbe& net, const std::string& host, std::uint16_t port,
                                                   std::uint64_t timeout_ms);

}  // namespace zephlin::connect_latency
