#pragma once
// Name resolution through the system resolver, bounded TCP connects and streams, and one UDP
// exchange, for the network checks and probes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loopback_listener.hpp"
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
  // Probes that cannot bind say so.
  virtual util::Result<std::uint16_t> free_loopback_port() { return util::err("no loopback port can be bound"); }
  // Whether a TCP listener opens on 0.0.0.0 and, with that one still open, on 127.0.0.1 at the port;
  // both are closed before it returns.
  struct ListenOutcome {
    bool any = false;
    bool loopback = false;
  };
  virtual ListenOutcome try_listen(std::uint16_t /*port*/) { return {}; }
  // A TCP connection to the address (a literal) made within connect_timeout, whose every read and
  // write then waits at most io_timeout; the system's error text when it cannot be made.
  virtual util::Result<std::unique_ptr<ByteStream>> tcp_connect(const std::string& address, std::uint16_t port,
                                                                std::chrono::milliseconds connect_timeout,
                                                                std::chrono::milliseconds io_timeout) = 0;

  struct Datagram {
    std::string from_address;
    std::uint16_t from_port = 0;
    std::string bytes;
  };
  // Sends one datagram from a fresh socket bound to any local address and port, then takes the
  // datagrams that come back (at most max_bytes of each) until `wanted` accepts one, all within
  // timeout; the accepted one, or the error.
  using DatagramFilter = std::function<bool(const Datagram&)>;
  virtual util::Result<Datagram> udp_exchange(const std::string& address, std::uint16_t port, std::string_view datagram,
                                              std::size_t max_bytes, std::chrono::milliseconds timeout,
                                              const DatagramFilter& wanted) = 0;
};

}  // namespace zephlin::platform
