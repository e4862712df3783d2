#pragma once
// What the daemon and its callers share: the data folder, the runtime files, the token, the ports.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/env.hpp"
#include "util/result.hpp"

namespace zephlin::daemon {

inline constexpr std::uint16_t kFirstPort = 17893;
inline constexpr std::uint16_t kLastPort = 17908;
inline constexpr const char* kTokenHeader = "x-zephlin-token";

// The desktop program's data folder for this user, which the daemon shares; "." when none is known.
std::filesystem::path data_dir(const platform::EnvLookup& env);
std::filesystem::path runtime_dir(const std::filesystem::path& data_dir);

// Reads "daemon.token", or makes one (32 lower-case hex digits of a random version 4 UUID). The file
// is created owner-only and exclusively, never through a link; one that is a link, is not ours or
// can be read by others is refused, not used or replaced.
util::Result<std::string> ensure_token(const std::filesystem::path& data_dir);
// The token of an existing file that passes the same checks, trimmed; nothing when it is missing,
// blank or refused.
std::optional<std::string> read_token(const std::filesystem::path& data_dir);
// The daemon writes only into a data folder of its own user: the folder must belong to that user, and
// its runtime folder (made when missing) must be a real folder of that user, not a link.
util::Status check_own_folders(const std::filesystem::path& data_dir);
// "daemon.port", trimmed, as a 16-bit number with an optional "+".
std::optional<std::uint16_t> read_port(const std::filesystem::path& data_dir);

}  // namespace zephlin::daemon
