#pragma once
// getaddrinfo and a non-blocking connect.
#include <memory>

#include "platform/net_probe.hpp"

namespace zephlin::platform {
std::unique_ptr<NetProbe> make_posix_net_probe();
}  // namespace zephlin::platform
