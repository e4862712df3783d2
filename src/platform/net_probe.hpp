#pragma once
// Name resolution through the system resolver and a bounded TCP connect, for the network checks.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zephlin::platform {

class NetProbe {
 public:
  virtual ~NetProbe() = default;
  // Every address the system resolver gives for host (as for a connection to port), in its order,
  // without repeats; an error text when it gives none.
  virtual util::Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t port) = 0;
  // True when a TCP connection to the address is accepted within the time.
  virtual bool tcp_reachable(const std::string& address, std::uint16_t port, std::chrono::milliseconds timeout) = 0;
};

}  // namespace zephlin::platform
