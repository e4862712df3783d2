#pragma once
// Field tables of the kernel's typed objects: each key with the JSON it takes, so a section is
// decoded by naming its fields instead of reading each by hand. Internal to the configuration
// readers (include only in .cpp files).
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "kernel/decode.hpp"

namespace zephlin::kernel::fields {

// A feature scheduled for removal: fatal unless its switch is set.
struct Deprecated {
  std::string feature, env;
};
[[noreturn]] void raise_deprecated(const std::string& feature, const std::string& name);
void deprecated(const std::string& feature, const std::string& name);
// The switch ENABLE_DEPRECATED_<name>, read with Go's boolean words.
bool deprecation_allowed(const std::string& name);

enum class K {
  Str, Bool, Int, U8, U16, U32, U64,
  StrList,   // one text or an array of texts
  List,      // an array of texts only
  IntList,
  Dur,       // duration text only
  DurCompat, // duration text or whole seconds
  Any,
  Tls, InTls, Transport, Mux, Headers, Resolver, UdpOverTcp, Obfs2,
  Network,         // "tcp", "udp" or an array of them
  Addr,            // an IP address
  Prefixable,      // CIDR prefix or bare address
  PrefixList,      // listable CIDR prefixes
  Fwmark,          // integer or numeric text
  Rate,            // bytes/s as integer or "100 Mbps"
  Size,            // bytes as integer or "4MB"
  Base64,          // standard base64 text or an array of byte values
  DomainStrategy,  // "", as_is, prefer_ipv4, prefer_ipv6, ipv4_only, ipv6_only
  NetStrategy,     // default, hybrid, fallback
  NetTypes,        // listable wifi, cellular, ethernet, other
  Curves,          // listable curve names, any case
  Base64List,
  Peers,           // WireGuard peer objects
  Torrc,           // object of text to text
  RealityHandshake,
};

struct F {
  const char* name;
  K kind;
};

// Reads every listed field from `o` (type and kind checks, decode-time value checks). Nested objects
// are kept in their normalized form in `o.normalized()`. DNS server tags named by domain_resolver
// go to `resolvers` when given.
void accept(ObjReader& o, const std::vector<F>& fields, std::vector<std::string>* resolvers = nullptr);

extern const std::vector<F> kDialFields;    // without detour, connect_timeout, domain_resolver
extern const std::vector<F> kListenFields;  // without listen, listen_port

// Domain-strategy words; other values are refused while decoding.
bool known_domain_strategy(const std::string& s);

// A DNS resolver reference (tag text or object); returns the server tag.
std::string decode_resolver(const OJson& j, const std::string& path);

// Rate text ("100 Mbps", "10 MB") or integer, in bytes per second; nullopt when not one.
std::optional<uint64_t> parse_rate(const OJson& v);

}  // namespace zephlin::kernel::fields
