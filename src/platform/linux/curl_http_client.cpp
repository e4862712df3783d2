/*
 * Runs each valid request on a fresh libcurl handle and turns the outcome into an HttpResult. run
 * checks the URL, host text and proxy, sets the options and blocks in curl_easy_perform while
 * libcurl calls the on_ functions. These share the Transfer on run's stack: on_open_socket and
 * on_prereq check the peer, on_header and on_body fill the response, and on_progress watches the
 * cancel flag. The callbacks note there why they stopped a transfer, and run looks at those notes
 * before libcurl's own code, which is less precise.
 */
#include "platform/linux/curl_http_client.hpp"

#include "util/text/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zephlin::platform {

// ---- the libcurl client ----

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  // libcurl's global setup has to come before its other use; call_once covers clients being
  // created on several threads at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one request, handed to libcurl as the user pointer of the callbacks. It points into the
// caller's request, so it is valid only during run.
struct Transfer {
  const HttpRequest* request = nullptr;
  const HttpChunkFn* on_chunk = nullptr;
  bool via_proxy = false;
  HttpResponse response;
  // Body bytes accepted so far, counted apart from response.body because a streamed request leaves
  // that empty.
  std::uint64_t received = 0;
  bool too_large = false;
  bool stopped = false;
  std::string refused_address;  // set when the policy refused an address
  std::string wrong_peer;       // set when a Unix socket's other end is not the expected user
  int unix_fd = -1;             // the Unix socket opened for the request
  char errbuf[CURL_ERROR_SIZE] = {};
};

std::optional<std::uint64_t> parse_content_length(const std::string& v) {
  std::string_view s = trim_ows(v);
  // Nineteen digits cannot overflow: 9999999999999999999 is still below 2^64, about 1.8e19. A
  // value that is not plain digits, such as "5, 5", only skips the early size check; on_body still
  // counts.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// libcurl calls this once per header line, line end included. Returning a number other than n
// aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new response head (interim responses come first)
    t->response.headers.clear();
    t->response.reason.clear();
    t->response.status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int code = 0;
      // For "HTTP/1.1 404 Not Found" rest is "404 Not Found": three digits give 404, i stops at 3
      // on the space, and the reason is "Not Found". An HTTP/2 status line has no phrase, so the
      // reason stays empty.
      size_t i = 0;
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
      t->response.status = code;
      if (i < rest.size() && rest[i] == ' ') t->response.reason = std::string(trim_ows(rest.substr(i + 1)));
    }
    return n;
  }
  if (line.empty()) {  // end of a head
    const int status = t->response.status;
    // Interim heads (1xx) are skipped because the real one follows, and HEAD because it may
    // declare a length for a body that is not sent.
    if (status >= 200 && t->request->max_body_bytes && t->request->method != "HEAD") {
      auto cl = t->response.headers.get("content-length");
      if (cl) {
        auto len = parse_content_length(*cl);
        // The declared length counts bytes as transmitted, perhaps compressed, while on_body
        // counts decoded ones. A small declared length can therefore still end as too large there.
        if (len && *len > *t->request->max_body_bytes) {
          t->too_large = true;
          return 0;
        }
      }
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // folded continuation
    t->response.headers.extend_last(trim_ows(line));
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response.headers.add(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->request->cancel && t->request->cancel->load()) {
    t->stopped = true;
    return 0;
  }
  // Checked before the chunk is kept or passed on: with a limit of 1000 and 900 received, 100 more
  // bytes are accepted, but a chunk of 101 is refused whole.
  if (t->request->max_body_bytes && t->received + n > *t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  if (t->on_chunk) {
    // The head is complete by now, since libcurl delivers the headers before the body, so the
    // caller can judge the status on the first chunk.
    if (!(*t->on_chunk)(t->response, std::string_view(data, n))) {
      t->stopped = true;
      return 0;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

// Catches a cancel while no body arrives, for example during connecting or on a stalled server,
// when on_body is not called. A nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel && t->request->cancel->load()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

std::string address_text(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
  else if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof buf);
  return buf;
}

// Called when libcurl is about to open a connection, with the address already resolved.
// CURL_SOCKET_BAD rejects that address before a packet goes to it.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->unix_socket) {
    if (address->family != AF_UNIX) return CURL_SOCKET_BAD;
    // Remembered so that on_prereq can ask for the peer's credentials once connected. libcurl owns
    // the descriptor and closes it.
    t->unix_fd = ::socket(AF_UNIX, address->socktype | SOCK_CLOEXEC, 0);
    return t->unix_fd;
  }
  if (address->family == AF_UNIX) return CURL_SOCKET_BAD;
  // With a proxy the address here is the proxy's own, which the policy does not cover. The first
  // refused address is kept for the error message.
  if (!t->via_proxy && !t->request->policy.allows_address(&address->addr)) {
    if (t->refused_address.empty()) t->refused_address = address_text(&address->addr);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Second look at the address of the connection actually used, just before the request goes out.
int on_prereq(void* user, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (const auto& unix_socket = t->request->unix_socket) {
    // The kernel supplies these credentials, not the peer's own word. The check has to wait for an
    // established connection, and aborting here means that no request is sent.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (t->unix_fd < 0 || ::getsockopt(t->unix_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      t->wrong_peer = "the credentials of " + unix_socket->path + " cannot be read";
      return CURL_PREREQFUNC_ABORT;
    }
    if (cred.uid != unix_socket->peer_uid) {
      t->wrong_peer = unix_socket->path + " is served by uid " + std::to_string(cred.uid) + ", not uid " +
                      std::to_string(unix_socket->peer_uid);
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }
  // As in on_open_socket, a proxy's address is exempt; primary_ip would be that of the proxy, not
  // of the target.
  if (!t->via_proxy && !t->request->policy.allows_address_text(primary_ip ? primary_ip : "")) {
    if (t->refused_address.empty()) t->refused_address = primary_ip ? primary_ip : "";
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Used by run after the callbacks' own marks have been ruled out, so a size limit or a stopped
// stream does not arrive here as a plain write error.
HttpErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::resolve;
    case CURLE_COULDNT_CONNECT: return HttpErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return HttpErrorKind::tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return HttpErrorKind::invalid_request;
    case CURLE_ABORTED_BY_CALLBACK: return HttpErrorKind::cancelled;
    default: return HttpErrorKind::transfer;
  }
}

// Takes the result by value and keeps its response, so status, headers and body received before
// the failure still reach the caller.
HttpResult fail(HttpResult r, HttpErrorKind kind, std::string message, std::string subject = {}) {
  r.error = HttpError{kind, std::move(message), std::move(subject)};
  return r;
}

// Holds nothing but its options, which run only reads; handle, lists and Transfer are created per
// call. send and stream differ just in whether a chunk callback is passed.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpClientOptions options) : options_(std::move(options)) { global_init(); }

  HttpResult send(const HttpRequest& request) override { return run(request, nullptr); }
  HttpResult stream(const HttpRequest& request, const HttpChunkFn& on_chunk) override {
    return run(request, &on_chunk);
  }

 private:
  HttpResult run(const HttpRequest& request, const HttpChunkFn* on_chunk) {
    HttpResult result;
    result.response.url = request.url;

    // The text that is checked is the text that is sent.
    auto parsed = util::text::parse_url(request.url);
    if (!parsed) return fail(std::move(result), HttpErrorKind::invalid_request, "invalid URL: " + parsed.error());
    if (parsed->scheme != "http" && parsed->scheme != "https")
      return fail(std::move(result), HttpErrorKind::invalid_request, "unsupported URL scheme: " + parsed->scheme);
    const std::string host = parsed->host_text();
    const std::string href = parsed->href();
    // Applies to Unix socket requests as well, although their host text only ends up in the
    // request. Numeric addresses are refused here before a handle is created; names are checked
    // again once resolved.
    if (!request.policy.allows_host_text(host))
      return fail(std::move(result), HttpErrorKind::refused_host,
                  "host refused: " + (host.empty() ? std::string("(none)") : host) + " is not a public address",
                  host);
    result.response.url = href;

    std::string proxy;
    if (request.proxy) {
      auto p = util::text::parse_url(*request.proxy);
      // Both accepted schemes let the proxy resolve the target's name, so no local lookup of the
      // target takes place.
      if (!p || (p->scheme != "http" && p->scheme != "socks5h") || p->host_text().empty())
        return fail(std::move(result), HttpErrorKind::invalid_request, "invalid proxy URL: " + *request.proxy);
      proxy = p->href();
    }

    // Declared before the handle and therefore destroyed after it: the handle holds pointers to
    // errbuf and to t itself.
    Transfer t;
    t.request = &request;
    t.on_chunk = on_chunk;
    t.via_proxy = request.proxy.has_value();

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return fail(std::move(result), HttpErrorKind::transfer, "cannot create an HTTP transfer");
    CURL* h = easy.get();
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, &curl_slist_free_all);
    // curl_slist_append returns the list's head, which stays the same after the first entry.
    // Without release, reset would free the very list it is about to keep.
    auto append = [](auto& list, const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };

    curl_easy_setopt(h, CURLOPT_URL, href.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    // Zero switches this limit off, but for the connect timeout below it selects libcurl's
    // default.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // An empty proxy string disables the environment's proxy variables as well.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    // The "if!" prefix makes libcurl take the rest as an interface name and not try it as a host
    // name: "eth0" becomes "if!eth0".
    const std::string bound = request.interface ? "if!" + *request.interface : std::string();
    if (request.interface) curl_easy_setopt(h, CURLOPT_INTERFACE, bound.c_str());
    // Keeps the proxy's reply to CONNECT away from on_header, which would otherwise take it for a
    // response head of the target.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (request.unix_socket) {
      if (request.proxy || request.interface)
        return fail(std::move(result), HttpErrorKind::invalid_request, "a Unix socket takes no proxy or interface");
      curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket->path.c_str());
    }
    if (request.accept_compressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (request.http1_only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
      // Clears the built-in certificate directory, so that certificates from there are not
      // accepted next to those in ca_file.
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // These entries replace the name lookup only; the addresses they give still pass through
    // on_open_socket and its policy check.
    for (const auto& entry : options_.resolve) append(resolve, entry);
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());

    for (const auto& [name, value] : request.headers) append(headers, name + ": " + value);
    // A header name without a value removes the one libcurl would add, here "Expect:
    // 100-continue", which can make an upload wait for an interim reply.
    append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "DELETE" && request.body.empty()) {
      // No body at all: no length and no form content type that libcurl would add for one.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
      // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so
      // request.body must stay unchanged until curl_easy_perform returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      // The body options above select POST; this changes just the method name, so PUT and the like
      // send their body the same way.
      if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

    CURLcode rc = curl_easy_perform(h);

    t.response.url = href;
    // Strings from curl_easy_getinfo belong to the handle, so they are copied before it is cleaned
    // up. An earlier failure may leave no address.
    if (char* ip = nullptr; curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) t.response.primary_ip = ip;
    if (t.response.status >= 300 && t.response.status < 400) {
      char* target = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
        t.response.redirect_url = target;
    }
    result.response = std::move(t.response);

    // The order sets which error wins: peer and policy refusals first, then size, then
    // cancellation, and last libcurl's code. A full result is returned in each case, because the
    // response was moved into it above.
    if (!t.wrong_peer.empty())
      return fail(std::move(result), HttpErrorKind::refused_address, "connection refused: " + t.wrong_peer);
    if (!t.refused_address.empty())
      return fail(std::move(result), HttpErrorKind::refused_address,
                  "connection refused by policy: " + t.refused_address + " is not a public address",
                  t.refused_address);
    if (t.too_large)
      return fail(std::move(result), HttpErrorKind::too_large,
                  "response body exceeds " + std::to_string(*request.max_body_bytes) + " bytes");
    if (t.stopped) return fail(std::move(result), HttpErrorKind::cancelled, "transfer cancelled");
    if (rc != CURLE_OK) {
      // The error buffer usually holds details such as the host or port; it can stay empty, and
      // then the generic text for the code is used.
      std::string message = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
      return fail(std::move(result), kind_of(rc), std::move(message));
    }
    return result;
  }

  CurlHttpClientOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_http_client(CurlHttpClientOptions options) {
  return std::make_unique<CurlHttpClient>(std::move(options));
}

}  // namespace zephlin::platform
