#pragma once
// Every outside endpoint the program names, in one table of defaults; callers take them from here
// so tests can hand in loopback addresses instead.
#include <iterator>
#include <string>
#include <vector>

namespace zephlin::endpoints {

// Public folders of rule-set files (no trailing slash).
inline constexpr const char* kGeositeRuleSetBase = "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set";
inline constexpr const char* kGeoipRuleSetBase = "https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set";
inline constexpr const char* kGeoipListBase =
    "https://raw.githubusercontent.com/MetaCubeX/meta-rules-dat/sing/geo/geoip";
inline constexpr const char* kDomainListBase = "https://rules.zephlin.cloud/lists";
// Answers 204 with an empty body; the kernel fetches it (a HEAD request) for delay tests. It must be
// https: the kernel replaces any http:// address with its own default.
inline constexpr const char* kConnectivityCheck = "https://www.gstatic.com/generate_204";

// Answers the caller's public IP address as plain text (verify_connection).
inline constexpr const char* kIpEcho = "https://api.ipify.org";

// The latest release of the program's own rule-set files (the recommended profile's sets).
inline constexpr const char* kZephlinRuleSetBase = "https://github.com/zephlin-cloud/rules/releases/latest/download";

// The font CDN serving the Fontsource packages; the Chinese web font is fetched from its origin only.
inline constexpr const char* kFontCdnOrigin = "https://cdn.jsdelivr.net";
inline constexpr const char* kNotoSansScPath = "/fontsource/fonts/noto-sans-sc@latest/variable-wghtOnly";

// The cloud account's deployment: its back end, its public key, its web site and the server functions
// there, and the release feeds. Configuration, not code: the application state holds one copy that
// tests replace with loopback servers.
struct CloudEndpoints {
  // Authentication ("/auth/v1") and REST tables ("/rest/v1"); no trailing slash.
  std::string backend_base = "https://zephlinaccount0.zephlin-auth.net";
  // The back end's public key, sent as "apikey" (never as a bearer token).
  std::string anon_key =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJ6ZXBobGluIiwicmVmIjoiemVwaGxpbmFjY291bnQwMDAwMDAwIiwicm9sZSI6"
      "ImFub24iLCJpYXQiOjE3NjcyMjU2MDAsImV4cCI6MjA4Mjc1ODQwMH0.C0RtWUP-PCxDD8katYXoVoSJ483550ljEB4QVRp0gNM";
  // The account web site: device API, server functions, release feed, account page.
  std::string site_origin = "https://www.zephlin.cloud";
  // The human check's widget, which the account page frames; the check's window goes nowhere else.
  std::string captcha_origin = "https://challenges.cloudflare.com";
  // The code-hosting service's API and the repository of the program's releases.
  std::string release_api_base = "https://api.github.com";
  std::string release_repo = "zephlin-cloud/zephlin-desktop";
  // Server-function ids on the web site.
  std::string fn_anon_overview = "9022b84fdbf585d8cc1e297c24ba81ca5f88d24eec1bdaf30636a212293dfa0c";
  std::string fn_anon_create = "ac989dcafa2ee7d3a1df79be38860ef23ea3d229d6b1bca557cdae15307dc964";
  std::string fn_create_pair_code = "487f1ba2733b9c9c1f26d884a525ac3d9b9b8dbcd1771a7a4f9e1ea5a92bbec9";
  std::string fn_anon_recover = "6bae6c50877e162b572b7629062db0e13f19e44e33a8745bc15b07c43f814234";
  std::string fn_create_account_pair_code = "adcd422f4ea4c147ada61959497cf675cac902664ae7e1937b8f9ff33333b22a";
};

// The public address as the world sees it: a geo-IP JSON service (path "/geoip"), and an IP
// information service asked when the first gives no address (path "/json/").
inline constexpr const char* kPublicIpGeoBase = "https://api.ip.sb";
inline constexpr const char* kPublicIpFallbackBase = "http://ip-api.com";

// The leak test's three public services (base addresses, no trailing slash): an IP-geolocation JSON
// service over plain HTTP ("/json/?fields=..."), an IPv6-only IP echo over HTTPS ("?format=json") and
// a DNS-resolver echo over plain HTTP ("/json").
inline constexpr const char* kIpGeoBase = "http://ip-api.com";
inline constexpr const char* kIpv6EchoBase = "https://api6.ipify.org";
inline constexpr const char* kDnsEchoBase = "http://edns.ip-api.com";

// A public web host that accepts TCP on port 443: the diagnostics' direct-reach check.
inline constexpr const char* kPublicCheckHost = "www.gstatic.com";

// The unlock detection's services, in the order of its table: each one's HTTPS origin (no trailing
// slash), to which the detection adds its fixed path.
struct UnlockServiceOrigin {
  const char* service;
  const char* origin;
};
inline constexpr UnlockServiceOrigin kUnlockServiceOrigins[] = {
    {"Netflix", "https://www.netflix.com"},
    {"Disney+", "https://www.disneyplus.com"},
    {"ChatGPT", "https://chatgpt.com"},
    {"YouTube", "https://www.youtube.com"},
    {"TikTok", "https://www.tiktok.com"},
    {"HBO Max", "https://www.max.com"},
    {"Hulu", "https://www.hulu.com"},
    {"Amazon Prime", "https://www.primevideo.com"},
    {"Spotify", "https://spclient.wg.spotify.com"},
    {"Bilibili", "https://api.bilibili.com"},
    {"Bilibili HK/TW", "https://api.bilibili.com"},
    {"Bilibili TW", "https://api.bilibili.com"},
    {"TVB", "https://www.tvb.com"},
    {"iQIYI", "https://www.iq.com"},
    {"Youku", "https://www.youku.com"},
    {"Jade", "https://www.mytvsuper.com"},
    {"Paramount+", "https://www.paramountplus.com"},
    {"Peacock", "https://www.peacocktv.com"},
    {"Apple TV+", "https://tv.apple.com"},
    {"Crunchyroll", "https://www.crunchyroll.com"},
    {"Steam", "https://store.steampowered.com"},
    {"Epic Games", "https://store.epicgames.com"},
    {"OpenAI", "https://api.openai.com"},
    {"Claude", "https://claude.ai"},
    {"Gemini", "https://gemini.google.com"},
};

inline std::vector<std::string> default_unlock_origins() {
  std::vector<std::string> out;
  for (const auto& s : kUnlockServiceOrigins) out.emplace_back(s.origin);
  return out;
}

// The public services a run asks, defaults from the table above; tests point them at loopback.
// Public DNS resolvers asked directly, past the system resolver, in this order ("address:port").
inline constexpr const char* kPublicResolvers[] = {"223.5.5.5:53", "119.29.29.29:53", "8.8.8.8:53"};

struct PublicServices {
  // Also the node locations, the proxy's exit and the public address's fallback.
  std::string ip_geo = kIpGeoBase;
  std::string ipv6_echo = kIpv6EchoBase;
  std::string dns_echo = kDnsEchoBase;
  std::string check_host = kPublicCheckHost;
  // What the kernel's delay tests fetch through each node (https only).
  std::string delay_check = kConnectivityCheck;
  // The unlock detection's egress lookup asks this IP echo ("?format=json") through the node.
  std::string ip_echo = kIpEcho;
  // One origin per unlock service, in table order.
  std::vector<std::string> unlock_origins = default_unlock_origins();
  // The public address's first service ("/geoip").
  std::string public_ip = kPublicIpGeoBase;
  std::vector<std::string> resolvers{std::begin(kPublicResolvers), std::end(kPublicResolvers)};
};

}  // namespace zephlin::endpoints
