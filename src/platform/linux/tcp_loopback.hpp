#pragma once
// The loopback and Unix socket listeners on POSIX sockets.
#include <filesystem>

#include "platform/loopback_listener.hpp"

namespace zephlin::platform {

// Binds 127.0.0.1:port (no SO_REUSEADDR, so a port in use fails; 0 lets the system pick); the
// system's text on failure.
util::Result<std::unique_ptr<LoopbackListener>> listen_loopback(std::uint16_t port);
// Binds a Unix socket at `path`, owner-only (0600), replacing a stale socket of this user there but
// nothing else; the file goes with the listener. Its connections tell their peer's uid.
util::Result<std::unique_ptr<StreamListener>> listen_unix(const std::filesystem::path& path);

}  // namespace zephlin::platform
