#pragma once
// What the daemon and its callers share: the data folder, the runtime folder, its socket and token.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/env.hpp"
#include "util/result.hpp"

namespace zephlin::daemon {

inline constexpr const char* kTokenHeader = "x-zephlin-token";

// The desktop program's data folder for this user, which the daemon shares; "." when none is known.
std::filesystem::path data_dir(const platform::EnvLookup& env);
std::filesystem::path runtime_dir(const std::filesystem::path& data_dir);
// The daemon's Unix socket, "daemon.sock" in the runtime folder: only its own user can reach it.
std::filesystem::path socket_path(const std::filesystem::path& data_dir);

// A new "daemon.token" (32 lower-case hex digits of a random version 4 UUID) in place of any old one,
// at every start of the daemon: a token once seen opens nothing after a restart. Written owner-only
// under a name of its own, then renamed in place.
util::Result<std::string> new_token(const std::filesystem::path& data_dir);
// The token of an existing file that is a regular file of ours no one else can read, not a link,
// trimmed; nothing when it is missing, blank or refused.
std::optional<std::string> read_token(const std::filesystem::path& data_dir);
// The daemon writes only into a data folder of its own user: the folder must belong to that user, and
// its runtime folder (made when missing, made owner-only when it is not) must be a real folder of
// that user, not a link.
util::Status check_own_folders(const std::filesystem::path& data_dir);
// The same without changing anything, for every request and every client: the data folder is ours,
// the runtime folder a real folder of ours that no one else may enter (0700).
util::Status check_runtime_folder(const std::filesystem::path& data_dir);
// The client's look before it sends anything: the runtime folder as above and the socket a socket of
// ours that no one else may open. Nothing (not an error) when there is no socket.
util::Result<bool> daemon_socket_present(const std::filesystem::path& data_dir);
// The socket and token files (and the port file of older versions) go when the daemon stops.
void remove_runtime_files(const std::filesystem::path& data_dir);

}  // namespace zephlin::daemon
