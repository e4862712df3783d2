#pragma once
// Every outside endpoint the program names, in one table of defaults; callers take them from here
// so tests can hand in loopback addresses instead.
#include <string>

namespace zephlin::endpoints {

// Public folders of rule-set files (no trailing slash).
inline constexpr const char* kGeositeRuleSetBase = "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set";
inline constexpr const char* kGeoipRuleSetBase = "https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set";
inline constexpr const char* kGeoipListBase =
    "https://raw.githubusercontent.com/MetaCubeX/meta-rules-dat/sing/geo/geoip";
inline constexpr const char* kDomainListBase = "https://rules.zephlin.cloud/lists";
// Answers 204 with an empty body on a plain-HTTP GET; the kernel fetches it for delay tests.
inline constexpr const char* kConnectivityCheck = "http://www.gstatic.com/generate_204";

// The latest release of the program's own rule-set files (the recommended profile's sets).
inline constexpr const char* kZephlinRuleSetBase = "https://github.com/zephlin-cloud/rules/releases/latest/download";

// The leak test's three public services (base addresses, no trailing slash): an IP-geolocation JSON
// service over plain HTTP ("/json/?fields=..."), an IPv6-only IP echo over HTTPS ("?format=json") and
// a DNS-resolver echo over plain HTTP ("/json").
inline constexpr const char* kIpGeoBase = "http://ip-api.com";
inline constexpr const char* kIpv6EchoBase = "https://api6.ipify.org";
inline constexpr const char* kDnsEchoBase = "http://edns.ip-api.com";

// The public services a run asks, defaults from the table above; tests point them at loopback.
struct PublicServices {
  std::string ip_geo = kIpGeoBase;
  std::string ipv6_echo = kIpv6EchoBase;
  std::string dns_echo = kDnsEchoBase;
};

}  // namespace zephlin::endpoints
