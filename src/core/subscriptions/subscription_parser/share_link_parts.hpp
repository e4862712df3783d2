#pragma once
// What the two share-link readers (share_link.cpp, vmess_link.cpp) both use.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/subscriptions/subscription_parser/origin.hpp"
#include "util/result.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::subscription_parser::detail {

// Eight bytes at a time: a word's high bits, and which of its bytes are below n (n at most 0x80). A
// byte is flagged wrongly only after a byte flagged rightly, so a word with no flag has no such byte.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
constexpr std::uint64_t below(std::uint64_t w, unsigned n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr std::uint64_t has_byte(std::uint64_t w, unsigned char c) { return below(w ^ (kOnes * c), 1); }

// Whether s, already known to be as long as the literal, spells it: a compare of known length is a
// few loads, where a general one is a call.
template <std::size_t N>
bool spells(std::string_view s, const char (&literal)[N]) {
  return std::memcmp(s.data(), literal, N - 1) == 0;
}

inline bool starts_with_ascii_ci(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// trim, without a call for a text whose ends are ASCII other than white space, as lines of a list
// already are.
inline std::string_view trimmed(std::string_view s) {
  auto plain = [](char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return util::text::trim(s);
}

// Transports whose "host" is the Host header the server expects.
inline bool host_header_transport(const std::optional<std::string>& network) {
  return network == "ws" || network == "httpupgrade" || network == "http" || network == "h2";
}

// Sets the node's headers to {"Host": host}, built when first read.
void set_host_header(ProxyNode& n, std::string_view host);

// The vmess reader of read_uri_line: "vmess://" and base64 of a JSON object, into a fresh node.
util::Status read_vmess_link(std::string_view line, const Origin& source, ProxyNode& n);

}  // namespace zephlin::subscription_parser::detail
