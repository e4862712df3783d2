#pragma once
// The daemon's loopback HTTP service: one request per connection, every one carrying the token.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "util/result.hpp"

namespace zephlin::platform {
class ByteStream;
class LoopbackListener;
}  // namespace zephlin::platform

namespace zephlin::daemon {

class DaemonState;
struct Request;

class Server {
 public:
  // Connections served at once; more are closed unanswered.
  static constexpr std::size_t kMaxConnections = 32;

  // An empty token refuses every request. on_shutdown runs after "/shutdown" has been answered.
  Server(DaemonState& host, std::string token, std::function<void()> on_shutdown);

  // Reads one request from the connection and answers it; the caller closes the connection.
  void handle_request(platform::ByteStream& stream);
  // The status and body of an authenticated request.
  std::pair<std::uint16_t, std::string> route(const Request& request);
  // A place for one more connection, or false when kMaxConnections are being served; release() gives
  // it back.
  bool admit();
  void release();
  // Accepts for ever, each connection on a thread of its own.
  [[noreturn]] void serve(platform::LoopbackListener& listener, std::chrono::milliseconds read_timeout);

 private:
  DaemonState& host_;
  const std::string token_;
  std::function<void()> on_shutdown_;
  std::atomic<std::size_t> active_{0};
};

using ListenFn = std::function<util::Result<std::unique_ptr<platform::LoopbackListener>>(std::uint16_t port)>;
// The first port of first..last that binds; nothing when none does.
std::unique_ptr<platform::LoopbackListener> bind_first_free(const ListenFn& listen, std::uint16_t first,
                                                            std::uint16_t last);

struct DaemonRun {
  DaemonState* host = nullptr;
  // Starts the watchdog; a detached thread running Watchdog::run when empty.
  std::function<void(DaemonState&)> start_watchdog;
  ListenFn listen;
  std::uint16_t first_port = 0;
  std::uint16_t last_port = 0;
  std::chrono::milliseconds read_timeout{30000};
  // Ends the process with this code.
  std::function<void(int code)> exit;
};

struct Started {
  std::unique_ptr<platform::LoopbackListener> listener;
  std::string token;  // empty when none could be had: every request is refused
};
// The daemon's start-up: token, listener (`exit(2)` when no port binds), port file, adoption,
// watchdog.
Started start_daemon(const DaemonRun& run);
// start_daemon, then connections for ever.
[[noreturn]] void run_daemon(DaemonRun run);

// Ends the process for a thread that could not be started.
[[noreturn]] void fatal(const char* message);

}  // namespace zephlin::daemon
