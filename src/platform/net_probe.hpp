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
  // A loopback TCP port the system handed out a moment ago (bound to port 0, then closed), for a
  // program of ours that must listen on it.
  virtual util::Result<std::uint16_t> free_loopback_port() = 0;
  // Whether a TCP listener opens on 0.0.0.0 and, with that one still open, on 127.0.0.1 at the port;
  // both are closed before it returns.
  struct ListenOutcome {
    bool any = false;
    bool loopback = false;
  };
  virtual ListenOutcome try_listen(std::uint16_t port) = 0;
};

}  // namespace zephlin::platform
