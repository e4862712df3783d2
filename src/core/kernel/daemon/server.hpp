#pragma once
// The daemon's loopback HTTP service: one request per connection, every one carrying the token.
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
class LoopbackListener;
}  // namespace zephlin::platform

namespace zephlin::daemon {

class DaemonState;
struct Request;

class Server {
 public:
  // Connections whose head (request line and headers up to the token) is still to come, at all and
  // from one peer address. A newcomer past either bound ends the oldest such connection (of that
  // peer, or of all) instead of being turned away, so clients that trickle cannot keep one that
  // speaks at once from being read.
  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::size_t kMaxPerPeer = 8;
  // The whole head must arrive within this; a request whose token passed then has the read time-out.
  static constexpr std::chrono::milliseconds kHeadDeadline{3000};

  // An empty token refuses every request. on_shutdown runs after "/shutdown" has been answered.
  Server(DaemonState& host, std::string token, std::function<void()> on_shutdown);

  // Reads one request from the connection and answers it; the caller closes the connection.
  // `on_authenticated` runs as soon as the token header has passed.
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
  void accept_one(platform::LoopbackListener& listener, std::chrono::milliseconds read_timeout);
  // accept_one for ever.
  [[noreturn]] void serve(platform::LoopbackListener& listener, std::chrono::milliseconds read_timeout);

 private:
  struct Waiting {
    std::uint64_t ticket;
    std::string peer;
    std::weak_ptr<platform::ByteStream> connection;
  };

  DaemonState& host_;
  const std::string token_;
  std::function<void()> on_shutdown_;
  std::atomic<std::chrono::milliseconds::rep> read_timeout_ms_{30000};
  std::atomic<std::size_t> active_{0};
  std::mutex waiting_lock_;
  std::vector<Waiting> waiting_;  // oldest first
  std::uint64_t next_ticket_ = 1;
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
