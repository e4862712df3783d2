#pragma once
// The loopback listener on POSIX sockets.
#include "platform/loopback_listener.hpp"

namespace zephlin::platform {

// Binds 127.0.0.1:port (no SO_REUSEADDR, so a port in use fails; 0 lets the system pick); the
// system's text on failure.
util::Result<std::unique_ptr<LoopbackListener>> listen_loopback(std::uint16_t port);

}  // namespace zephlin::platform
