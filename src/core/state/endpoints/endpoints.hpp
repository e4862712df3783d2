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

// The latest release of the program's own rule-set files (the recommended profile's sets).
inline constexpr const char* kZephlinRuleSetBase = "https://github.com/zephlin-cloud/rules/releases/latest/download";

// The public address as the world sees it: a geo-IP JSON service (path "/geoip"), and an IP
// information service asked when the first gives no address (path "/json/").
inline constexpr const char* kPublicIpGeoBase = "https://api.ip.sb";
inline constexpr const char* kPublicIpFallbackBase = "http://ip-api.com";

// The font CDN serving the Fontsource packages; the Chinese web font is fetched from its origin only.
inline constexpr const char* kFontCdnOrigin = "https://cdn.jsdelivr.net";
inline constexpr const char* kNotoSansScPath = "/fontsource/fonts/noto-sans-sc@latest/variable-wghtOnly";

}  // namespace zephlin::endpoints
