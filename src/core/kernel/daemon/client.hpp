/*
 * Declares the calls that turn a data folder and an HTTP client into requests to the daemon
 * running there. Callers own the client and pass it each time. get and post return raw JSON or an
 * error text, while the calls after them return typed results.
 */
#pragma once
// The desktop program's side of the daemon's protocol: its socket and token, GET and POST with fixed
// time-outs, and the requests several callers share.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::platform {
class HttpClient;
}

namespace zephlin::daemon {

// Short, since is_alive only asks whether anyone answers.
inline constexpr std::chrono::milliseconds kPingTimeout{700};
inline constexpr std::chrono::milliseconds kStatusTimeout{2000};
inline constexpr std::chrono::milliseconds kLogsTimeout{2000};
// Applies to every POST, so request_start and request_stop may each block for up to 15 seconds.
inline constexpr std::chrono::milliseconds kPostTimeout{15000};

// The reply of GET "/status".
struct DaemonStatus {
  bool running = false;
  // The optional members stay empty when the reply leaves them out, so test them before use.
  std::optional<std::uint32_t> pid;
  std::optional<double> memMb;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<bool> held;
  std::optional<bool> carrying;
};


util::Result<util::Json> get(platform::HttpClient& http, const std::filesystem::path& data_dir, const std::string& path,
                             std::chrono::milliseconds timeout);
util::Result<util::Json> post(platform::HttpClient& http, const std::filesystem::path& data_dir, const std::string& path,
                              util::Json body);
// Empty on any failure, which differs from a status whose `running` is false.
std::optional<DaemonStatus> query_status(platform::HttpClient& http, const std::filesystem::path& data_dir);
bool is_alive(platform::HttpClient& http, const std::filesystem::path& data_dir);
util::Status request_stop(platform::HttpClient& http, const std::filesystem::path& data_dir);
util::Result<std::uint32_t> request_start(platform::HttpClient& http, const std::filesystem::path& data_dir,
                                          const util::Json& config);
// Entries come with the position to pass as `after` next time.
util::Result<kernel_manager::Daemon::Logs> fetch_logs(platform::HttpClient& http, const std::filesystem::path& data_dir, std::uint64_t after);

}  // namespace zephlin::daemon
