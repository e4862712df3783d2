#pragma once
// The one client of the kernel's Clash-compatible API on 127.0.0.1: its records, the wire form of
// every request, and the error texts callers pass on. Every request carries the API secret as a
// Bearer token. The operations block; callers run them on their own threads or the blocking pool.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/endpoints/endpoints.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::platform {
class HttpClient;
struct HttpRequest;
}

namespace zephlin::clash_api {

inline constexpr std::uint16_t kDefaultPort = 9090;

// Where and how to reach the API. The secret is left out of the request when empty.
struct Endpoint {
  platform::HttpClient* http = nullptr;
  std::uint16_t port = kDefaultPort;
  std::string secret;
};

// "clashPort" of the settings when it is an integer from 1 to 65535, else 9090. The one rule for
// every reader of the port: a value outside the range is never cut to 16 bits.
std::uint16_t api_port(const util::Json& settings);

// ---- records read from replies (every field optional; absent stays distinct from 0 or "") ----

struct ClashConnectionMetadata {
  std::optional<std::string> network;
  std::optional<std::string> type;
  std::optional<std::string> host;
  std::optional<std::string> destinationIP;
  std::optional<std::uint64_t> destinationPort;  // lenient: digits in a string count, junk is absent
  std::optional<std::string> sourceIP;
  std::optional<std::uint64_t> sourcePort;  // lenient, as destinationPort
  // The kernel's "processPath": the executable, then " (<user>)" or " (<uid>)" when the owner is known.
  std::optional<std::string> process_path;
  std::optional<std::string> process;  // not sent by sing-box 1.13
  bool operator==(const ClashConnectionMetadata&) const = default;
};

// A "processPath" without the owner the kernel appends (" (root)", " (1000)"); a path that only ends in
// parentheses of a folder name keeps them.
std::string process_path_without_owner(const std::string& process_path);

struct ClashConnection {
  std::optional<std::string> id;  // lenient: a non-string value is kept as its compact JSON text
  std::optional<std::uint64_t> upload;
  std::optional<std::uint64_t> download;
  std::optional<std::vector<std::string>> chains;
  std::optional<std::string> rule;
  std::optional<std::string> rulePayload;
  std::optional<ClashConnectionMetadata> metadata;
  std::optional<std::string> start;
  bool operator==(const ClashConnection&) const = default;
};

struct ClashConnectionsResponse {
  std::optional<std::uint64_t> downloadTotal;
  std::optional<std::uint64_t> uploadTotal;
  std::optional<std::vector<ClashConnection>> connections;
  std::optional<std::uint64_t> memory;
  bool operator==(const ClashConnectionsResponse&) const = default;
};

// "delay" of a delay reply when it is a JSON object whose "delay" is a non-negative integer.
std::optional<std::uint64_t> delay_of_reply(std::string_view body);

// ---- texts and encodings ----

// "404 Not Found"; a code without a standard phrase is followed by "<unknown status code>".
std::string status_text(int status);
// Keeps ASCII letters, digits and "-._~"; every other byte of the UTF-8 form becomes "%XX".
std::string encode_name(std::string_view name);

// ---- quality arithmetic ----

struct QualityProbe {
  std::optional<std::uint64_t> avg_ms;
  std::optional<std::uint64_t> jitter_ms;
  std::optional<double> score;
  std::optional<std::uint32_t> loss_pct;
  bool operator==(const QualityProbe&) const = default;
};
// From `tests` attempts and the delays of those that answered, in order.
QualityProbe quality_of(std::uint32_t tests, const std::vector<std::uint64_t>& delays);

// ---- requests ----

// GET /connections (5 s): the whole body as a record.
util::Result<ClashConnectionsResponse> get_connections_json(const Endpoint& api);
// GET /proxies with the caller's time-out: the whole body as a JSON value, without each entry's
// delay "history" (nothing reads it).
util::Result<util::Json> get_proxies(const Endpoint& api, std::chrono::milliseconds timeout);
// GET /proxies/<name>: that one entry, without its "history"; an error for a name the kernel lacks.
util::Result<util::Json> get_proxy(const Endpoint& api, std::string_view name, std::chrono::milliseconds timeout);
// GET /proxies/<group>: only the group's pick ("" before a url test's first pick), read without
// building the entry (a group over 25,000 members lists them all); an error for a name the kernel
// lacks or an entry that is no group.
util::Result<std::string> get_group_now(const Endpoint& api, std::string_view group, std::chrono::milliseconds timeout);
// PUT /proxies/<group> {"name": member} (4 s); success on any 2xx.
util::Status select_proxy(const Endpoint& api, std::string_view group, std::string_view member);
// GET /connections (5 s) with the connection views' texts (body excerpt on a parse failure).
util::Result<ClashConnectionsResponse> fetch_connections_async(const Endpoint& api);
// The kernel's limit of a proxy delay test's time-out (a 16-bit number of milliseconds).
inline constexpr std::uint64_t kMaxDelayTimeoutMs = 32767;
// GET /proxies/<name>/delay?url=<check>&timeout=<ms> (ms + 1 s; ms at most kMaxDelayTimeoutMs); nothing
// on any failure, the kernel's 503 for a delay of 0 ms among them. check (https, unencoded) is what
// the kernel fetches through the node.
std::optional<std::uint64_t> probe_delay(const Endpoint& api, std::string_view name, std::uint64_t timeout_ms,
                                         std::string_view check_url);
// `tests` delay probes one after another, condensed.
QualityProbe probe_quality(const Endpoint& api, std::string_view name, std::uint64_t timeout_ms, std::uint32_t tests,
                           std::string_view check_url);

// "http://127.0.0.1:<port>".
std::string base_url(std::uint16_t port);
// A request to url with the Authorization header (when a secret is set), the loopback-only host
// policy and the time-out; shared with the strategy engine's own probes and switches.
platform::HttpRequest make_request(const Endpoint& api, std::string method, std::string url,
                                   std::chrono::milliseconds timeout);

}  // namespace zephlin::clash_api
