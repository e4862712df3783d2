/*
 * Talks to the daemon over its Unix socket with JSON bodies. Each request goes through target,
 * which checks the socket and reads the token anew, then request, which fills in the transport's
 * limits, and then the HTTP client. The named calls are thin layers over get and post that pick a
 * path and pull typed values out of the reply. No state is kept between calls, so a daemon that
 * restarted with a new token is reached by the next call.
 */
#include "core/kernel/daemon/client.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "core/kernel/daemon/daemon.hpp"
#include "platform/http_client.hpp"
#include "util/rec.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::daemon {
namespace rec = util::rec;

// The fields read from the "/status" reply; query_status parses through this table, so a key
// renamed here no longer matches what the daemon sends.
const rec::Table<DaemonStatus>& record_table(const DaemonStatus*) {
  using R = DaemonStatus;
  static const rec::Table<R> t{"DaemonStatus",
                               {rec::required("running", &R::running), rec::positional("pid", &R::pid),
                                rec::positional("memMb", &R::memMb), rec::optional("state", &R::state, true),
                                rec::optional("error", &R::error, true), rec::optional("held", &R::held, true),
                                rec::optional("carrying", &R::carrying, true)}};
  return t;
}

namespace {

constexpr const char* kNotReady = "内核服务未就绪";

struct Target {
  std::filesystem::path socket;
  std::string token;
};

// Nothing is sent before the socket is known to be this user's own, in a folder only it can enter;
// the transport then checks that the process answering runs as this user too.
util::Result<Target> target(const std::filesystem::path& dir) {
  // Three results are kept apart: a socket that fails the ownership checks returns its own error,
  // while a missing socket or an unusable token both count as not ready.
  auto present = daemon_socket_present(dir);
  if (!present.ok()) return std::move(present).take_error();
  auto token = read_token(dir);
  if (!*present || !token) return util::err(kNotReady);
  return Target{socket_path(dir), *token};
}

// Shared by get and post, so that both carry the token and the same limits.
platform::HttpRequest request(const Target& t, const std::string& method, const std::string& path,
                              std::chrono::milliseconds timeout) {
  platform::HttpRequest req;
  req.method = method;
  // The host is only a formality of the URL; the connection goes to the socket path set next.
  req.url = "http://localhost" + path;
  // The effective user id goes along so that the transport can compare it with the owner of the
  // answering process.
  req.unix_socket = platform::HttpRequest::UnixSocket{t.socket.string(), static_cast<std::uint32_t>(::geteuid())};
  req.headers.emplace_back(kTokenHeader, t.token);
  req.timeout = timeout;
  // Connecting and the whole request share one limit, so a daemon that accepts but never answers
  // is also given up on.
  req.connect_timeout = timeout;
  req.policy = platform::HostPolicy::loopback_only();
  req.accept_compressed = false;
  // 16 MiB, or 16777216 bytes.
  req.max_body_bytes = 16 * 1024 * 1024;
  return req;
}

util::Result<util::Json> json_body(const platform::HttpResponse& r) {
  auto j = util::parse_json(r.body);
  if (!j.ok()) return util::err("error decoding response body: " + j.error());
  return std::move(j).value();
}

}  // namespace

// The status is judged before the body, so an error reply need not be JSON. A 404 reads "内核服务返回
// 404 Not Found"; a code without a standard phrase gets a placeholder.
util::Result<util::Json> get(platform::HttpClient& http, const std::filesystem::path& dir, const std::string& path,
                             std::chrono::milliseconds timeout) {
  auto t = target(dir);
  if (!t.ok()) return std::move(t).take_error();
  auto r = http.send(request(*t, "GET", path, timeout));
  if (!r.ok()) return util::err(r.error->message);
  int s = r.response.status;
  if (s >= 200 && s <= 299) return json_body(r.response);
  auto phrase = platform::standard_reason_phrase(s);
  return util::err("内核服务返回 " + std::to_string(s) + " " +
                   (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase)));
}

// Unlike get, this decodes the body before looking at the status, because a refusal carries its
// reason there under "error". A body that is not JSON therefore gives a decoding error whatever
// the status.
util::Result<util::Json> post(platform::HttpClient& http, const std::filesystem::path& dir, const std::string& path,
                              util::Json body) {
  auto t = target(dir);
  if (!t.ok()) return std::move(t).take_error();
  auto req = request(*t, "POST", path, kPostTimeout);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = util::dump_compact(body);
  auto r = http.send(req);
  if (!r.ok()) return util::err(r.error->message);
  auto j = json_body(r.response);
  if (!j.ok()) return j;
  int s = r.response.status;
  if (s >= 200 && s <= 299) return j;
  if (j->is_object())
    if (auto e = j->find("error"); e != j->end() && e->is_string()) return util::err(e->get<std::string>());
  return util::err("内核服务请求失败");
}

// No daemon, a refused request and a reply that does not fit DaemonStatus all give nothing; a
// caller that needs the reason must use get.
std::optional<DaemonStatus> query_status(platform::HttpClient& http, const std::filesystem::path& dir) {
  auto j = get(http, dir, "/status", kStatusTimeout);
  if (!j.ok()) return std::nullopt;
  auto s = rec::read_value<DaemonStatus>(*j);
  if (!s.ok()) return std::nullopt;
  return std::move(s).value();
}

// True needs a 2xx status and a body that parses as JSON; an open socket alone is not enough.
bool is_alive(platform::HttpClient& http, const std::filesystem::path& dir) {
  return get(http, dir, "/ping", kPingTimeout).ok();
}

// The reply's content is ignored; success means the daemon answered with 2xx and valid JSON.
util::Status request_stop(platform::HttpClient& http, const std::filesystem::path& dir) {
  auto r = post(http, dir, "/stop", util::Json::object());
  if (!r.ok()) return std::move(r).take_error();
  return {};
}

util::Result<std::uint32_t> request_start(platform::HttpClient& http, const std::filesystem::path& dir,
                                          const util::Json& config) {
  // The configuration is wrapped as {"config": ...}, not sent as the body itself.
  util::Json body = util::Json::object();
  body["config"] = config;
  auto r = post(http, dir, "/start", std::move(body));
  if (!r.ok()) return std::move(r).take_error();
  // A 2xx reply without a usable pid is still a failure: -1, "42" and a missing key all end in the
  // error below.
  if (r->is_object())
    if (auto p = r->find("pid"); p != r->end() && (p->is_number_unsigned() || (p->is_number_integer() && p->get<std::int64_t>() >= 0)))
      return static_cast<std::uint32_t>(p->get<std::uint64_t>() & 0xffffffffULL);
  return util::err("内核服务未返回 pid");
}

util::Result<kernel_manager::Daemon::Logs> fetch_logs(platform::HttpClient& http, const std::filesystem::path& dir, std::uint64_t after) {
  auto r = get(http, dir, "/logs?after=" + std::to_string(after), kLogsTimeout);
  if (!r.ok()) return std::move(r).take_error();
  kernel_manager::Daemon::Logs b;
  // The position starts at `after`, so a reply without a valid "seq" leaves the caller where it
  // was: asking after 40 gives back 40, not 0.
  b.seq = after;
  if (!r->is_object()) return b;
  if (auto s = r->find("seq"); s != r->end() && (s->is_number_unsigned() || (s->is_number_integer() && s->get<std::int64_t>() >= 0)))
    b.seq = s->get<std::uint64_t>();
  auto lines = r->find("lines");
  if (lines == r->end() || !lines->is_array()) return b;
  for (const auto& l : *lines) {
    if (!l.is_object()) continue;
    auto level = l.find("level"), message = l.find("message"), at = l.find("at");
    // A line counts only if all three fields are text; a malformed one is skipped and the rest are
    // kept.
    if (level == l.end() || !level->is_string() || message == l.end() || !message->is_string() || at == l.end() ||
        !at->is_string())
      continue;
    b.entries.push_back({level->get<std::string>(), message->get<std::string>(), at->get<std::string>()});
  }
  return b;
}

}  // namespace zephlin::daemon

ZEPHLIN_RECORD(zephlin::daemon::DaemonStatus);
