/*
 * Serves the daemon's small HTTP interface and brings the daemon up and down. start_daemon
 * prepares the token, the socket and the background threads, and run_daemon then accepts
 * connections without end, each handled on a detached thread. Such a thread goes through
 * handle_request, which checks peer, token and runtime folder before route turns the request into
 * calls on the shared DaemonState. Connections that have not yet shown the token sit in a bounded
 * waiting list under its own lock. Those threads hold plain references to the server and the
 * state, so both must live as long as the process.
 */
#include "core/kernel/daemon/server.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "core/kernel/daemon/daemon.hpp"
#include "core/kernel/daemon/daemon_state.hpp"
#include "core/kernel/daemon/request.hpp"
#include "core/kernel/daemon/watchdog.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/os_calls.hpp"
#include "util/record_define.hpp"
#include "util/sleeper.hpp"
#include "util/threads.hpp"

namespace zephlin::daemon {
namespace {
namespace rec = util::rec;

// The daemon's replies. Members in byte order: the bytes are those of the sorted JSON the clients
// of earlier versions were written against.
struct Refusal {
  std::string error;
  bool ok = false;
};
struct StartReply {
  bool ok = true;
  std::uint32_t pid = 0;
};
struct LogLine {
  std::string at;
  std::string level;
  std::string message;
  std::uint64_t seq = 0;
};
struct LogsReply {
  std::vector<LogLine> lines;
  bool ok = true;
  std::uint64_t seq = 0;
};
struct StatusReply {
  // Set together with held, and both left out when tun_state() gives nothing.
  std::optional<bool> carrying;  // with TUN only, as held
  std::optional<std::string> error;
  std::optional<bool> held;
  std::optional<double> memMb;
  bool ok = true;
  std::optional<std::uint32_t> pid;
  bool running = false;
  std::string state;
};

// The pointer argument is never read; its type alone picks the overload. Each table is built once,
// on the first call, and shared from then on.
const rec::Table<Refusal>& record_table(const Refusal*) {
  using R = Refusal;
  static const rec::Table<R> t{"Refusal", {rec::required("error", &R::error), rec::required("ok", &R::ok)}};
  return t;
}
const rec::Table<StartReply>& record_table(const StartReply*) {
  using R = StartReply;
  static const rec::Table<R> t{"StartReply", {rec::required("ok", &R::ok), rec::required("pid", &R::pid)}};
  return t;
}
const rec::Table<LogLine>& record_table(const LogLine*) {
  using R = LogLine;
  static const rec::Table<R> t{"LogLine", {rec::required("at", &R::at), rec::required("level", &R::level),
                                           rec::required("message", &R::message), rec::required("seq", &R::seq)}};
  return t;
}
const rec::Table<LogsReply>& record_table(const LogsReply*) {
  using R = LogsReply;
  static const rec::Table<R> t{
      "LogsReply", {rec::required("lines", &R::lines), rec::required("ok", &R::ok), rec::required("seq", &R::seq)}};
  return t;
}
const rec::Table<StatusReply>& record_table(const StatusReply*) {
  using R = StatusReply;
  static const rec::Table<R> t{"StatusReply",
                               {rec::optional("carrying", &R::carrying), rec::optional("error", &R::error, true),
                                rec::optional("held", &R::held), rec::optional("memMb", &R::memMb, true),
                                rec::required("ok", &R::ok), rec::optional("pid", &R::pid, true),
                                rec::required("running", &R::running), rec::required("state", &R::state)}};
  return t;
}

template <class T>
std::string reply(const T& record) {
  return util::dump_compact(rec::write(record));
}

constexpr const char* kForbidden = R"({"ok":false,"error":"forbidden"})";
constexpr const char* kNotFound = R"({"ok":false,"error":"not found"})";
constexpr const char* kMissingConfig = R"({"ok":false,"error":"missing config"})";
constexpr const char* kOk = R"({"ok":true})";

// Finds the first item that starts with "after=", so "x=1&after=42" gives 42. A missing or
// malformed number gives 0, and later duplicates are not looked at.
std::uint64_t after_of(const std::string& query) {
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (item.rfind("after=", 0) == 0) return parse_unsigned(std::string_view(item).substr(6)).value_or(0);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return 0;
}

// The daemon cannot go on without its threads: a refused one ends it.
void spawn_or_die(std::string_view name, std::function<void()> f) {
  if (!util::start_detached(name, std::move(f)).ok()) fatal("failed to spawn thread");
}

}  // namespace

// _Exit runs no destructors or exit handlers, so threads still at work do not see their objects
// destroyed under them. It need not flush stdio either, hence the explicit fflush.
void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::_Exit(101);
}

// The user id is taken once here and compared with the peer of each connection later on.
Server::Server(DaemonState& host, std::string token, std::function<void()> on_shutdown)
    : host_(host), token_(std::move(token)), on_shutdown_(std::move(on_shutdown)), peer_uid_(::geteuid()) {}

void Server::handle_request(platform::ByteStream& stream, const std::function<void()>& on_authenticated) {
  // Not a byte is read from or written to another user's process, whatever it holds.
  if (auto uid = stream.peer_uid(); !uid || *uid != peer_uid_) {
    host_.log("warn", "拒绝了来自 uid=" + (uid ? std::to_string(*uid) : std::string("?")) + " 的连接");
    return;
  }
  RequestReader reader(stream);
  bool passed = false;
  auto req = reader.read_head([&](std::string_view got) {
    // Returning false makes read_head stop at this header, so a wrong token costs no further
    // reading.
    if (!tokens_equal(token_, got)) return false;
    // A repeated correct token header must not set the limit or report the connection a second
    // time.
    if (!passed) {
      passed = true;
      // From here the request has the longer read time-out that accept_one stored, in place of the
      // deadline for the head.
      stream.limit_reads(std::chrono::milliseconds(read_timeout_ms_.load()));
      if (on_authenticated) on_authenticated();
    }
    return true;
  });
  if (!req) return;
  // passed alone is not enough: a correct token header followed by a wrong one leaves it true,
  // with the wrong token in the request. A request without any token header ends here too.
  if (!passed || !tokens_equal(token_, req->token)) {
    (void)stream.write_all(http_reply(403, kForbidden));
    return;
  }
  // The body, up to 8 MiB, is only read for a request that has shown the token.
  reader.read_body(*req);
  // The folder may have been swapped for a link since the start: nothing is written through one.
  if (auto folder = check_runtime_folder(host_.data_dir()); !folder.ok()) {
    host_.log("error", folder.error());
    (void)stream.write_all(http_reply(409, reply(Refusal{folder.error()})));
    return;
  }
  auto [status, body] = route(*req);
  (void)stream.write_all(http_reply(status, body));
  // Comes after the reply has been written, since the callback leads to the end of the process.
  // "/stop" takes the same branch in route but leaves the daemon running.
  if (req->method == "POST" && req->path == "/shutdown" && on_shutdown_) on_shutdown_();
}

std::pair<std::uint16_t, std::string> Server::route(const Request& r) {
  if (r.method == "POST" && r.path == "/start") {
    auto doc = util::parse_json(r.body);
    // A body that was cut short or too large arrives here empty, fails to parse and is answered
    // like a missing config.
    if (!doc.ok() || !doc->is_object() || !doc->contains("config")) return {400, kMissingConfig};
    auto pid = host_.start_kernel((*doc)["config"]);
    if (!pid.ok()) return {409, reply(Refusal{pid.error()})};
    return {200, reply(StartReply{true, *pid})};
  }
  if (r.method == "POST" && (r.path == "/stop" || r.path == "/shutdown")) {
    host_.stop_all();
    return {200, kOk};
  }
  if (r.method == "GET" && r.path == "/ping") return {200, kOk};
  if (r.method == "GET" && r.path == "/logs") {
    auto [lines, seq] = host_.logs_after(after_of(r.query));
    LogsReply out{{}, true, seq};
    out.lines.reserve(lines.size());
    for (auto& l : lines) out.lines.push_back(LogLine{std::move(l.at), std::move(l.level), std::move(l.message), l.seq});
    return {200, reply(out)};
  }
  if (r.method == "GET" && r.path == "/status") {
    auto st = host_.kernel_status();
    StatusReply out;
    out.running = st.running;
    if (st.running) {
      // The pid and memory figures are only filled in for a running kernel, so a client never gets
      // the pid of one that has ended.
      out.pid = st.pid;
      out.memMb = host_.process_memory_mb(st.pid);
    }
    // The truth for any client: the kernel's state as the watchdog sees it, and for TUN whether the
    // hold is in place and the kernel's routes carry traffic.
    KernelHealth health = host_.health();
    out.state = std::move(health.state);
    if (!health.error.empty()) out.error = std::move(health.error);
    if (auto tun = host_.tun_state()) {
      out.held = tun->held;
      out.carrying = tun->carrying;
    }
    return {200, reply(out)};
  }
  return {404, kNotFound};
}

// Makes room and adds the newcomer under one lock, so two admissions cannot both count the same
// free place.
std::uint64_t Server::admit(const std::shared_ptr<platform::ByteStream>& connection) {
  std::string peer = connection->peer();
  std::lock_guard lock(waiting_lock_);
  auto end_one = [this](std::vector<Waiting>::iterator it) {
    // The list holds weak pointers: a connection that is already gone is just erased, one still
    // open is aborted first.
    if (auto c = it->connection.lock()) c->abort();
    waiting_.erase(it);
  };
  std::size_t same = 0;
  auto oldest_same = waiting_.end();
  // The list is in order of arrival, so the first match is the oldest of this peer. The loop goes
  // on only to count the others.
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
    if (it->peer == peer && same++ == 0) oldest_same = it;
  // With 8 already waiting from this peer, its ninth ends its own first one. That also frees a
  // place in the total, so the other bound needs no look and the list never grows past 32.
  if (same >= kMaxPerPeer) end_one(oldest_same);
  else if (waiting_.size() >= kMaxConnections) end_one(waiting_.begin());
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back({ticket, std::move(peer), connection});
  return ticket;
}

// Looks the ticket up by number, not position, because admit may have erased entries in the
// meantime. A ticket no longer listed changes nothing.
void Server::release(std::uint64_t ticket) {
  std::lock_guard lock(waiting_lock_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
    if (it->ticket == ticket) {
      waiting_.erase(it);
      return;
    }
}

void Server::accept_one(platform::StreamListener& listener, std::chrono::milliseconds read_timeout) {
  std::shared_ptr<platform::ByteStream> conn = listener.accept(kHeadDeadline);
  if (!conn) return;
  read_timeout_ms_.store(read_timeout.count());
  // Admitted before the thread exists, so the bounds hold even when threads are slow to start. The
  // count is raised here for the same reason: active() already includes a request whose thread has
  // not yet run.
  const std::uint64_t ticket = admit(conn);
  active_.fetch_add(1);
  // The captured shared pointer keeps the connection alive while it is served; the waiting list
  // does not.
  spawn_or_die("request", [this, conn, ticket] {
    handle_request(*conn, [this, ticket] { release(ticket); });
    // Gives the place back for a request that never showed a valid token. After one that did, the
    // ticket is already gone and this does nothing.
    release(ticket);
    active_.fetch_sub(1);
  });
}

void Server::serve(platform::StreamListener& listener, std::chrono::milliseconds read_timeout) {
  for (;;) accept_one(listener, read_timeout);
}

Started start_daemon(const DaemonRun& run) {
  DaemonState& host = *run.host;
  const auto& dir = host.data_dir();
  if (auto own = check_own_folders(dir); !own.ok()) {
    std::cerr << "[core-daemon] " << own.error() << "\n";
    // run.exit is a supplied function that might return; _Exit makes sure start-up never goes on
    // past this point.
    run.exit(2);
    std::_Exit(2);
  }
  Started out;
  // A socket or token of an earlier daemon (killed, so it could not take them away) is replaced.
  remove_runtime_files(dir);
  // Without a token the daemon still starts, with out.token left empty, so tokens_equal turns
  // every request down.
  if (auto token = new_token(dir); token.ok()) out.token = *token;
  else host.log("error", "内核服务令牌不可用，所有请求将被拒绝: " + token.error());
  const auto socket = socket_path(dir);
  auto listener = run.listen(socket);
  if (!listener.ok()) {
    std::cerr << "[core-daemon] 无法监听 " << socket.string() << ": " << listener.error() << "\n";
    run.exit(2);
    std::_Exit(2);
  }
  out.listener = std::move(listener).value();
  host.log("info", "core daemon listening on " + socket.string());
  host.adopt_orphan();
  // A supplied starter replaces both threads: neither the watchdog nor the log follower is then
  // started here.
  if (run.start_watchdog) {
    run.start_watchdog(host);
  } else {
    spawn_or_die("watchdog", [&host] { kernel_watchdog(host); });
    spawn_or_die("kernel log", [&host] {
      for (;;) {
        host.services().sleeper->sleep(std::chrono::milliseconds(300));
        host.follow_kernel_log();
      }
    });
  }
  return out;
}

void run_daemon(DaemonRun run) {
  Started started = start_daemon(run);
  DaemonState& host = *run.host;
  auto exit_fn = run.exit;
  Server server(host, started.token, [&host, exit_fn] {
    // The callback runs on the request's own thread. Waiting on another one lets that request
    // finish and its connection close in the 200 ms before the socket and token are removed and
    // the process ends.
    spawn_or_die("exit", [&host, exit_fn] {
      host.services().sleeper->sleep(std::chrono::milliseconds(200));
      remove_runtime_files(host.data_dir());
      exit_fn(0);
    });
  });
  server.serve(*started.listener, run.read_timeout);
}

}  // namespace zephlin::daemon
