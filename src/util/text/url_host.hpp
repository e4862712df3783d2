#pragma once
// The host of a URL as the URL standard parses it: an IPv6 or IPv4 address, a domain through UTS 46,
// or an opaque host of a non-special scheme. For the URL parser.
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/text/url.hpp"

namespace zephlin::util::text::detail {

struct Host {
  HostKind kind = HostKind::none;
  std::string text;
};

Result<Host> parse_host(std::string_view input, bool is_opaque);

constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace zephlin::util::text::detail
