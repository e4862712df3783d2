#pragma once
// Who listens on which TCP port, the machine's own addresses and the firewall's answer, for the
// diagnostic checklist.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephlin::platform {

struct InterfaceAddress {
  std::string interface;  // the interface's name ("eth0", "wlp2s0", "tun0")
  std::string address;
};

class SocketTable {
 public:
  virtual ~SocketTable() = default;
  // The process listening on the TCP port (IPv4 or IPv6), or none.
  virtual std::optional<std::uint32_t> listening_pid(std::uint16_t port) = 0;
  // The IPv4 and IPv6 addresses of the machine's interfaces, in interface order.
  virtual std::vector<std::string> local_addresses() = 0;
  // The same addresses with the interface that holds each.
  virtual std::vector<InterfaceAddress> interface_addresses() = 0;
  // Whether the firewall lets inbound connections reach the port; none when no firewall tool answers.
  virtual std::optional<bool> firewall_allows(std::uint16_t port) = 0;
};

// /proc/net/tcp{,6}, /proc/<pid>/fd and getifaddrs.
std::unique_ptr<SocketTable> make_proc_socket_table();

// The socket inode of the first listening row of /proc/net/tcp{,6} text whose local port is port.
std::optional<std::uint64_t> listening_inode(const std::string& proc_net_text, std::uint16_t port);

}  // namespace zephlin::platform
