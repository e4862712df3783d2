#pragma once
// The daemon's HTTP service on its Unix socket: connections of its own user only, one request per
// connection, every one carrying the token.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace zephlin::platform {
class ByteStream;
class StreamListener;
}  // namespace zephlin::platform

namespace zephlin::daemon {

class DaemonState;
struct Request;

class Server {
 public:
  // Connections whose head (request line and headers up to the token) is still to come, at all and
  // from one peer process. A newcomer past either bound ends the oldest such connection (of that
  // peer, or of all) instead of being turned away, so clients that trickle cannot keep one that
  // speaks at once from being read.
  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::size_t kMaxPerPeer = 8;
  // The whole head must arrive within this; a request whose token passed then has the read time-out.
  static constexpr std::chrono::milliseconds kHeadDeadline{3000};

  // An empty token refuses every request. on_shutdown runs after "/shutdown" has been answered.
  // Only connections whose peer runs as the daemon's own user are read.
  Server(DaemonState& host, std::string token, std::function<void()> on_shutdown);

  // Reads one request from the connection and answers it; the caller closes the connection. A peer
  // of another user (or one the system does not name) is sent nothing. `on_authenticated` runs as
  // soon as the token header has passed. Each request finds the runtime folder checked anew.
  void handle_request(platform::ByteStream& stream, const std::function<void()>& on_authenticated = {});
  // The status and body of an authenticated request.
  std::pair<std::uint16_t, std::string> route(const Request& request);
  // A place for a connection whose head is awaited, made by ending an older one where the bounds
  // say so; release() gives it back (a ticket already given back or taken away is ignored).
  std::uint64_t admit(const std::shared_ptr<platform::ByteStream>& connection);
  void release(std::uint64_t ticket);
  // Connections being read or answered.
  std::size_t active() const { return active_.load(); }
  // Accepts one connection (head deadline kHeadDeadline, then `read_timeout`) and serves it on a
  // thread of its own.
  void accept_one(platform::StreamListener& listener, std::chrono::milliseconds read_timeout);
  // accept_one for ever.
  [[noreturn]] void serve(platform::StreamListener& listener, std::chrono::milliseconds read_timeout);

 private:
  struct Waiting {
    std::uint64_t ticket;
    std::string peer;
    std::weak_ptr<platform::ByteStream> connection;
  };

  DaemonState& host_;
  const std::string token_;
  std::function<void()> on_shutdown_;
  const std::uint32_t peer_uid_;
  std::atomic<std::chrono::milliseconds::rep> read_timeout_ms_{30000};
  std::atomic<std::size_t> active_{0};
  std::mutex waiting_lock_;
  std::vector<Waiting> waiting_;  // oldest first
  std::uint64_t next_ticket_ = 1;
};

using ListenFn = std::function<util::Result<std::unique_ptr<platform::StreamListener>>(const std::filesystem::path& socket)>;

struct DaemonRun {
  DaemonState* host = nullptr;
  // Starts the watchdog; a detached thread running Watchdog::run when empty.
  std::function<void(DaemonState&)> start_watchdog;
  // Binds the daemon's socket.
  ListenFn listen;
  std::chrono::milliseconds read_timeout{30000};
  // Ends the process with this code.
  std::function<void(int code)> exit;
};

struct Started {
  std::unique_ptr<platform::StreamListener> listener;
  std::string token;  // empty when none could be had: every request is refused
};
// The daemon's start-up: its folders, a fresh token, the socket (`exit(2)` when it cannot be bound),
// adoption, watchdog.
Started start_daemon(const DaemonRun& run);
// start_daemon, then connections for ever.
[[noreturn]] void run_daemon(DaemonRun run);

// Ends the process for a thread that could not be started.
[[noreturn]] void fatal(const char* message);

}  // namespace zephlin::daemon
