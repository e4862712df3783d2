#pragma once
// Finds the local process that owns a TCP connection's client end (Linux /proc).
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/rules.hpp"

namespace zephlin::kernel {

struct ProcessInfo {
  std::string path;  // executable, or empty when it could not be read
  uint32_t uid = 0;
  std::string user;  // user name of uid, when known
};

// `local` is the client's own address and port (the connection's source as the kernel sees it).
std::optional<ProcessInfo> find_process(const IpAddr& local, uint16_t local_port);

}  // namespace zephlin::kernel
