#pragma once
// What the outbound build (outbound.cpp) and the pass-through of a node's extra options
// (extra_options.cpp) both read: the kernel's outbound types and the keys it knows.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace zephlin::config::outbound {
using util::Json;

inline bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The tag of the ShadowTLS outbound in front of a node: the node's tag and this.
inline constexpr const char* kShadowTlsSuffix = " · ShadowTLS";

// What the kernel does with each node type it runs as an outbound.
enum Trait : unsigned {
  kRuns = 1u << 0,
  kTlsForced = 1u << 1,
  kTakesTls = 1u << 2,
  kQuic = 1u << 3,
  kTransport = 1u << 4,
  kMultiplex = 1u << 5,
  kNetwork = 1u << 6,
  kUot = 1u << 7,
  kUsername = 1u << 8,
  kUuid = 1u << 9,
  kPassword = 1u << 10,
};

struct KernelType {
  std::string_view name;
  unsigned traits;
};
inline constexpr KernelType kKernelTypes[] = {
    {"vmess", kRuns | kTakesTls | kTransport | kMultiplex | kNetwork | kUuid},
    {"vless", kRuns | kTakesTls | kTransport | kMultiplex | kNetwork | kUuid},
    {"trojan", kRuns | kTakesTls | kTransport | kMultiplex | kNetwork | kPassword},
    {"shadowsocks", kRuns | kMultiplex | kNetwork | kUot | kPassword},
    {"socks", kRuns | kNetwork | kUot | kUsername | kPassword},
    {"http", kRuns | kTakesTls | kUsername | kPassword},
    {"naive", kRuns | kTlsForced | kTakesTls | kUot | kUsername | kPassword},
    {"tuic", kRuns | kTlsForced | kTakesTls | kQuic | kNetwork | kUuid | kPassword},
    {"hysteria", kRuns | kTlsForced | kTakesTls | kQuic | kNetwork},
    {"hysteria2", kRuns | kTlsForced | kTakesTls | kQuic | kNetwork | kPassword},
    {"shadowtls", kRuns | kTlsForced | kTakesTls | kPassword},
    {"anytls", kRuns | kTlsForced | kTakesTls | kPassword},
    {"ssh", kRuns | kPassword},
};

// One search per type instead of one per question asked of it; other types have no traits.
inline unsigned traits_of(std::string_view t) {
  for (const KernelType& k : kKernelTypes)
    if (k.name == t) return k.traits;
  return 0;
}

inline bool takes_tls(std::string_view t) { return traits_of(t) & kTakesTls; }
inline bool is_quic(std::string_view t) { return traits_of(t) & kQuic; }
inline bool takes_multiplex(std::string_view t) { return traits_of(t) & kMultiplex; }
inline bool takes_network(std::string_view t) { return traits_of(t) & kNetwork; }
inline bool takes_uot(std::string_view t) { return traits_of(t) & kUot; }
inline bool takes_username(std::string_view t) { return traits_of(t) & kUsername; }
inline bool takes_uuid(std::string_view t) { return traits_of(t) & kUuid; }
inline bool takes_password(std::string_view t) { return traits_of(t) & kPassword; }

extern const std::set<std::string_view> kUtlsFingerprints;

// Header values the kernel takes: text or a list of texts per name.
std::optional<Json> kernel_headers(const Json& h);

bool texts_of(const Json& v, std::vector<std::string>& out);
// Standard padded base64, as the kernel decodes it.
std::optional<std::string> std_base64(std::string_view text);

}  // namespace zephlin::config::outbound
