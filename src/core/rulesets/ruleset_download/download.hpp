#pragma once
// Fetching a remote rule set: URL rewrite and checks, redirects followed one at a time with each target
// checked, a 50 MiB cap applied while the body streams in; and the first GeoSite-CN download.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "util/result.hpp"

namespace zephlin::ruleset_download {

inline constexpr std::uint64_t kBodyLimit = 52428800;  // a body of exactly this size is accepted
inline constexpr std::chrono::seconds kTimeout{30};    // whole download, redirects and body included
inline constexpr int kMaxRedirects = 5;
inline constexpr std::string_view kUserAgent = "Zephlin/1.0";
inline constexpr std::string_view kTooLarge = "规则集内容超过 50 MB 限制";
inline constexpr std::uint64_t kCompiledBytesPerEntry = 50;

inline constexpr std::chrono::seconds kGeoSiteTimeout{60};
// The public GeoSite-CN release in the kernel's binary format.
std::string geosite_cn_url();

// Set by whoever starts the GeoSite-CN first download (with an exchange), cleared when it ends.
extern std::atomic<bool> geosite_download_running;

// How a download reaches its URL.
struct Route {
  platform::HostPolicy policy = platform::HostPolicy::public_only();
  // The local mixed inbound, when the download goes through it.
  std::optional<std::uint16_t> local_proxy_port;
};

// Rewrites, checks and downloads url; the body on success, else the user-facing message. Blocks for up
// to 30 s.
util::Result<std::string> fetch(platform::HttpClient& client, std::string_view url, const Route& route);

// Compiled sets ("SRS" first): bytes / 50, at least 1. Text: lines (lossy UTF-8) that are not blank and
// do not start with "#" before trimming.
std::uint64_t count_entries(std::string_view body);

// GETs url (through proxy when given) and writes a compiled set ("SRS" first) to destination. False on
// any failure, without a message.
bool download_srs_file(platform::HttpClient& client, std::string_view url, const std::optional<std::string>& proxy,
                       const std::filesystem::path& destination,
                       const platform::HostPolicy& policy = platform::HostPolicy::public_only());

// The first GeoSite-CN download: through the local mixed port, then directly; the file replaces
// "rulesets/geosite-cn.srs" only when one try succeeded. Clears geosite_download_running at the end.
void download_builtin_geosite(platform::HttpClient& client, const std::filesystem::path& data_dir,
                              std::uint16_t mixed_port, const std::string& url = geosite_cn_url(),
                              const platform::HostPolicy& policy = platform::HostPolicy::public_only());

}  // namespace zephlin::ruleset_download
