#pragma once
// Every outside endpoint the program names, in one table of defaults; callers take them from here
// so tests can hand in loopback addresses instead.
namespace zephlin::endpoints {

// Public folders of rule-set files (no trailing slash).
inline constexpr const char* kGeositeRuleSetBase = "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set";
inline constexpr const char* kGeoipRuleSetBase = "https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set";
inline constexpr const char* kGeoipListBase =
    "https://raw.githubusercontent.com/MetaCubeX/meta-rules-dat/sing/geo/geoip";
inline constexpr const char* kDomainListBase = "https://rules.zephlin.cloud/lists";
// Answers 204 with an empty body on a plain-HTTP GET; the kernel fetches it for delay tests.
inline constexpr const char* kConnectivityCheck = "http://www.gstatic.com/generate_204";

// Answers the caller's public IP address as plain text (verify_connection).
inline constexpr const char* kIpEcho = "https://api.ipify.org";

// The latest release of the program's own rule-set files (the recommended profile's sets).
inline constexpr const char* kZephlinRuleSetBase = "https://github.com/zephlin-cloud/rules/releases/latest/download";

}  // namespace zephlin::endpoints
