/*
 * Decides which hosts and addresses a connection may go to, and holds the header list and status
 * texts of HTTP answers. An address, as text or as a sockaddr, is first sorted into a class, and
 * HostPolicy then matches the class against its three permissions. A host name passes the text
 * check unresolved, so the policy only holds if allows_address or allows_address_text is also
 * asked about the address it resolves to.
 */
#include "platform/http_client.hpp"

#include "util/text/url.hpp"
#include "util/text/ascii.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace zephlin::platform {

namespace {

using util::text::ascii_iequals;
using util::text::ascii_lowered;

AddressClass classify_v4(std::uint32_t a) {  // host byte order
  auto in = [a](std::uint32_t net, int bits) {
    // Shifting a 32-bit value by 32 is undefined, so a prefix of zero bits gets its mask
    // separately.
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  if (in(0x7F000000, 8)) return AddressClass::loopback;
  if (in(0x00000000, 8) ||      // "this network", 0.0.0.0 included
      in(0x0A000000, 8) ||      // private
      in(0xA9FE0000, 16) ||     // link-local
      in(0xAC100000, 12) ||     // private
      in(0xC0A80000, 16) ||     // private
      in(0xE0000000, 4) ||      // multicast
      in(0xF0000000, 4))        // reserved, broadcast included
    return AddressClass::non_public;
  // 100.64/10 and 198.18/15 stay allowed: a local kernel's fake-IP DNS answers from 198.18/15.
  return AddressClass::public_address;
}

// Takes 16 bytes in network order. The order of the tests matters: ::1 also begins with twelve
// zero bytes and would come out as non_public if the IPv4-compatible test ran first.
AddressClass classify_v6(const unsigned char* b) {
  static const unsigned char zero[16] = {};
  static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const unsigned char nat64_prefix[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  auto embedded_v4 = [b] {
    // Built byte by byte, so the result is in the host order classify_v4 expects on either kind of
    // machine.
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) |
           std::uint32_t{b[15]};
  };
  if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return AddressClass::loopback;
  if (std::memcmp(b, zero, 16) == 0) return AddressClass::non_public;
  if (std::memcmp(b, mapped_prefix, 12) == 0 || std::memcmp(b, nat64_prefix, 12) == 0)
    return classify_v4(embedded_v4());
  if (std::memcmp(b, zero, 12) == 0) return AddressClass::non_public;  // IPv4-compatible, deprecated
  if ((b[0] & 0xFE) == 0xFC) return AddressClass::non_public;           // unique local fc00::/7
  // Ten bits are compared, so the second byte may run from 0x80 to 0xBF; the next test takes 0xC0
  // to 0xFF.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::non_public;  // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return AddressClass::non_public;  // site-local
  if (b[0] == 0xFF) return AddressClass::non_public;                           // multicast
  return AddressClass::public_address;
}

bool allowed_class(AddressClass c, bool loopback, bool pub, bool priv = false) {
  switch (c) {
    case AddressClass::loopback: return loopback;
    case AddressClass::public_address: return pub;
    case AddressClass::non_public: return priv;
    // Text that is not an address is refused here whatever the permissions; allows_host_text
    // therefore deals with names itself.
    default: return false;
  }
}

// Ignores case and one trailing dot, so "LOCALHOST." matches. ".localhost" has 10 characters, and
// the size test asks for something before it: "a.localhost" matches, ".localhost" alone does not.
bool is_localhost_name(std::string_view host) {
  std::string h = ascii_lowered(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"));
}

}  // namespace

// ---- host policy ----

AddressClass classify_address_text(std::string_view text) {
  // Takes the brackets off an IPv6 host as URLs write it, "[::1]" becoming "::1", since inet_pton
  // does not accept them.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  in_addr v4{};
  // inet_pton takes only the full dotted form, so a shorthand such as "127.1" is not an address
  // here.
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return classify_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return classify_v6(v6.s6_addr);
  return AddressClass::not_an_address;
}

bool is_loopback_host_text(std::string_view host) {
  return is_localhost_name(host) || classify_address_text(host) == AddressClass::loopback;
}

// The arguments are the permissions for loopback, public and, where given, private addresses;
// user_servers alone grants the third.
HostPolicy HostPolicy::public_only() { return HostPolicy(false, true); }
HostPolicy HostPolicy::loopback_only() { return HostPolicy(true, false); }
HostPolicy HostPolicy::allow_loopback_for_tests() { return HostPolicy(true, true); }
HostPolicy HostPolicy::user_servers() { return HostPolicy(true, true, true); }

// The check before any lookup: a literal address is settled here by its class, a localhost name by
// the loopback permission, and an empty host is refused.
bool HostPolicy::allows_host_text(std::string_view host) const {
  if (host.empty()) return false;
  AddressClass c = classify_address_text(host);
  if (c != AddressClass::not_an_address) return allowed_class(c, loopback_, public_, private_);
  if (is_localhost_name(host)) return loopback_;
  return true;  // a name: its addresses are checked when connecting
}

// The check on a resolved address. A null pointer or a family other than IPv4 and IPv6 is refused,
// since it cannot be classified.
bool HostPolicy::allows_address(const sockaddr* address) const {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return allowed_class(classify_v4(ntohl(in->sin_addr.s_addr)), loopback_, public_, private_);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return allowed_class(classify_v6(in6->sin6_addr.s6_addr), loopback_, public_, private_);
  }
  return false;
}

// Stricter than allows_host_text: a name, even "localhost", is refused under every policy, because
// only a literal address has a class that can be allowed.
bool HostPolicy::allows_address_text(std::string_view address) const {
  return allowed_class(classify_address_text(address), loopback_, public_, private_);
}

// ---- headers ----

void HttpHeaders::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

// Joins a continuation to the value added last, with one space between; before the first header
// there is nothing to continue and the text is dropped.
void HttpHeaders::extend_last(std::string_view more) {
  if (entries_.empty()) return;
  entries_.back().second += ' ';
  entries_.back().second += more;
}

// Names match without regard to case. Repeated headers stay as separate entries, and the one added
// first wins; the caller gets a copy.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (ascii_iequals(n, name)) return v;
  return std::nullopt;
}

// 404 gives "HTTP 404 Not Found"; a code without a phrase, such as 299, gives "HTTP 299 <unknown
// status code>".
std::string http_status_text(int status) {
  std::string_view reason = standard_reason_phrase(status);
  return "HTTP " + std::to_string(status) + " " +
         (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// 300, 304 and 305 are left out, so they count as final answers despite being in the 3xx range.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An empty view means the code is not listed, which http_status_text relies on. The views point at
// literals and stay valid for the whole run.
std::string_view standard_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace zephlin::platform
