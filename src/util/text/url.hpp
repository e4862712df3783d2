#pragma once
// The part of the WHATWG URL Standard that share links and downloads need (hand-written, no base URLs):
// scheme folding, special schemes with IPv4/IPv6/IDNA hosts, opaque hosts, userinfo, ports, paths,
// queries, fragments, the percent-encode sets and application/x-www-form-urlencoded parsing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace zephlin::util::text {

enum class HostKind {
  none,    // the URL has no host ("mailto:x", "sc:/p")
  empty,   // a host that is the empty text ("sc:///p", "file:///p")
  domain,  // special schemes: lower-cased, IDNA-converted
  ipv4,    // serialised dotted decimal
  ipv6,    // serialised compressed, in brackets
  opaque,  // other schemes: as written, C0 controls and non-ASCII percent-encoded
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as parsed
  std::string password;  // percent-encoded as parsed
  std::optional<std::string> host;  // serialised host; no value when kind is none
  HostKind host_kind = HostKind::none;
  // The port as the standard keeps it: absent when not written or equal to the scheme's default.
  std::optional<std::uint16_t> port;
  // The port as written in the text, also when it equals the default (":80" in http), for callers that
  // must keep what the user wrote.
  std::optional<std::uint16_t> written_port;
  std::string path;  // serialised: "/a/b" for hierarchical paths, the text itself for opaque ones
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  // The host text, empty when there is none.
  std::string host_text() const { return host.value_or(std::string()); }
  // The port, or the scheme's default port when none is kept.
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised URL.
  std::string href() const;
};

// Parse an absolute URL. Errors are short English descriptions ("invalid port number", "empty host" ...).
Result<Url> parse_url(std::string_view input);

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

enum class PercentEncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };

// Percent-encode every byte in the set (and every non-ASCII byte) as "%XX" with upper-case hex.
std::string percent_encode(std::string_view bytes, PercentEncodeSet set);
// "%" with two hex digits becomes that byte; everything else, a stray "%" included, stays. Bytes out.
std::string percent_decode(std::string_view text);
// percent_decode, then read as UTF-8 with U+FFFD for each ill-formed subpart.
std::string percent_decode_lossy(std::string_view text);

// application/x-www-form-urlencoded: "&"-separated, first "=" splits, "+" is a space, percent-escapes
// decoded, ill-formed UTF-8 replaced; empty sequences skipped.
QueryPairs parse_form_urlencoded(std::string_view text);

}  // namespace zephlin::util::text
