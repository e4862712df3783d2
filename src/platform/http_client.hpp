#pragma once
// The program's HTTP client: one blocking request at a time, redirects handed back to the caller,
// a host policy checked on the URL and again on the address actually connected.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

struct sockaddr;

namespace zephlin::platform {

// Which hosts a request may reach. Checked on the host text of the URL before anything is sent and
// on every address the client is about to connect to, so a name that resolves to a private address
// is refused too.
class HostPolicy {
 public:
  // Public addresses only: refuses loopback, private, link-local, unique-local, unspecified,
  // multicast and reserved addresses, and the names "localhost" and "*.localhost".
  static HostPolicy public_only();
  // Loopback only: for the program's own local services.
  static HostPolicy loopback_only();
  // Public addresses plus loopback: tests point clients at servers on 127.0.0.1.
  static HostPolicy allow_loopback_for_tests();
  // Any address: servers the user named in the settings (a WebDAV share on the home network).
  static HostPolicy user_servers();

  bool permits_loopback() const { return loopback_; }

  // True when the host text of a URL (an IP literal, "[v6]" or a name) may be requested. Names
  // other than localhost pass here and are checked on their resolved addresses.
  bool allows_host_text(std::string_view host) const;
  // True when the client may connect to this address (AF_INET or AF_INET6).
  bool allows_address(const sockaddr* address) const;
  // Same for an address in text form ("10.0.0.1", "::1"); false for text that is no address.
  bool allows_address_text(std::string_view address) const;

 private:
  HostPolicy(bool loopback, bool pub, bool priv = false) : loopback_(loopback), public_(pub), private_(priv) {}
  bool loopback_;
  bool public_;
  bool private_;
};

// Address class of an IP address in text form ("[...]" accepted for IPv6).
enum class AddressClass { not_an_address, loopback, non_public, public_address };
AddressClass classify_address_text(std::string_view text);
// True for "localhost", names ending in ".localhost" and loopback IP literals.
bool is_loopback_host_text(std::string_view host);

// Response headers in arrival order; names compare case-insensitively.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // Appends to the value of the last header (folded header lines).
  void extend_last(std::string_view more);
  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order. A "User-Agent" here overrides user_agent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string user_agent;
  // Whole request, body included; zero means no limit (streams).
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{15000};
  // "http://host:port" or "socks5h://host:port". Absent: no proxy at all, the environment's
  // proxy variables are ignored. The proxy resolves the target, so only the target's host text
  // is checked; the proxy itself is the caller's choice and is always allowed.
  std::optional<std::string> proxy;
  // Leave by this network interface only (a socket bound to it), past a TUN device's routes.
  std::optional<std::string> interface;
  // Reach the server by this Unix socket instead of the URL's host (whose text is only sent). The
  // process at the other end must run as `peer_uid` (its credentials, read once connected), else
  // nothing is sent.
  struct UnixSocket {
    std::string path;
    std::uint32_t peer_uid = 0;
  };
  std::optional<UnixSocket> unix_socket;
  // Bytes of (decoded) body after which the transfer is aborted; also refuses a larger declared
  // Content-Length before the body is read.
  std::optional<std::uint64_t> max_body_bytes;
  // Ask for gzip/deflate/brotli and decode transparently.
  bool accept_compressed = true;
  HostPolicy policy = HostPolicy::public_only();
  // HTTP/1.1 only. An HTTP/2 server that answers an upload early (a WebDAV 404 for a missing
  // folder) resets the stream, which the client can only report as a framing error.
  bool http1_only = false;
  // Set from another thread to abort the transfer (checked about once a second and per chunk).
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  int status = 0;  // 0 when no response head arrived
  std::string reason;  // reason phrase of the status line, when the server sent one
  HttpHeaders headers;
  std::string body;  // empty for streamed requests
  std::string url;   // the URL requested
  // Absolute target of a 3xx response's Location, resolved against url; empty otherwise.
  // Redirects are never followed by the client.
  std::string redirect_url;
  std::string primary_ip;  // address connected to (the proxy's when one was used)
};

enum class HttpErrorKind {
  invalid_request,   // bad URL, unsupported scheme, bad proxy URL
  refused_host,      // the URL's host text is refused by the policy
  refused_address,   // a resolved address is refused by the policy
  resolve,           // name (or proxy name) did not resolve
  connect,           // connection refused or unreachable
  timeout,
  tls,               // handshake or certificate failure
  too_large,         // max_body_bytes exceeded (declared or received)
  cancelled,         // the cancel flag or the stream callback stopped it
  transfer,          // anything else while sending or receiving
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transfer;
  std::string message;  // the client's description, for the user
  std::string subject;  // the refused host or address, when kind is refused_*
};

// The response head (and body) received so far, plus an error when the request failed. A failed
// request may still carry a status and headers (for example a too-large body).
struct HttpResult {
  HttpResponse response;
  std::optional<HttpError> error;
  bool ok() const { return !error.has_value(); }
};

// Called per body chunk of a streamed request with the response head; return false to stop
// (the result then has kind cancelled).
using HttpChunkFn = std::function<bool(const HttpResponse& head, std::string_view chunk)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Blocks until the whole response is read or the request fails.
  virtual HttpResult send(const HttpRequest& request) = 0;
  // Like send, but hands the body over chunk by chunk instead of keeping it.
  virtual HttpResult stream(const HttpRequest& request, const HttpChunkFn& on_chunk) = 0;
};

// "Not Found" for 404; empty for a code without a standard reason phrase.
std::string_view standard_reason_phrase(int status);
// "HTTP 404 Not Found"; "<unknown status code>" stands in for a missing phrase.
std::string http_status_text(int status);
// The redirect codes the downloads follow themselves.
bool is_followed_redirect(int status);

}  // namespace zephlin::platform
