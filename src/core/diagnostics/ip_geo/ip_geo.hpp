#pragma once
// Where an address lives and who runs it: lookups at a public IP-geolocation JSON service over plain
// HTTP, a cache of a day's answers, and the CDN or cloud provider flag.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http_client.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/time_util.hpp"

namespace zephlin::ip_geo {

// "" stands for a field the service left out or gave as something other than text.
struct IpInfo {
  std::string query;  // the address the service looked up (the exit's, through the proxy)
  std::string country;
  std::string countryCode;
  std::string isp;
  std::string org;
  bool operator==(const IpInfo&) const = default;
};

struct IpGeoInfo {
  std::string query;
  std::string country;
  std::string countryCode;
  std::string isp;
  std::string org;
  std::string as;  // autonomous system, number and name
  bool cdn = false;
  bool operator==(const IpGeoInfo&) const = default;
};

// Keys in field order: "query", "country", "countryCode", "isp", "org" (and "as", "cdn").
util::OJson to_json(const IpInfo& info);
util::OJson to_json(const IpGeoInfo& info);

// The member under key when it is a string; "" otherwise.
std::string json_str(const util::Json& value, std::string_view key);
// True when org, isp or as names a CDN or cloud provider (plain substring match, lower-cased).
bool classify_provider(std::string_view org, std::string_view isp, std::string_view as);

// The lookup's path segment for an address from a subscription: a host name or an IP literal
// ("[v6]" accepted), percent-encoded; none for anything else, which is then never sent.
std::optional<std::string> path_segment(std::string_view text);

// Successful lookups by their exact text, fresh for 86,399 s. Inserting into a map of 512 entries or
// more first drops the stale ones; when it still holds `capacity`, the oldest go, so the map never
// grows past it.
class Cache {
 public:
  static constexpr std::size_t kPurgeAt = 512;
  static constexpr std::size_t kDefaultCapacity = 4096;
  static constexpr std::int64_t kFreshSeconds = 86399;
  using TimePoint = std::chrono::system_clock::time_point;

  explicit Cache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  std::optional<IpGeoInfo> fresh(const std::string& text, TimePoint now) const;
  void put(const std::string& text, TimePoint now, IpGeoInfo info);
  std::size_t size() const { return map_.size(); }

 private:
  bool is_fresh(TimePoint at, TimePoint now) const;
  std::size_t capacity_;
  std::unordered_map<std::string, std::pair<TimePoint, IpGeoInfo>> map_;
};

// The service and the way there: the program's client, the base URL (no trailing slash) and the
// host policy of its requests.
struct Service {
  platform::HttpClient* http = nullptr;
  std::string base;
  platform::HostPolicy policy = platform::HostPolicy::public_only();
};

// One request to "<base>/json/<text>?fields=status,query,country,countryCode,isp,org,as", no proxy,
// 5 s; none unless the body is a JSON object whose "status" is "success".
std::optional<IpGeoInfo> fetch_geo(const Service& service, std::string_view text);
// "<base>/json/?fields=status,query,country,countryCode,isp,org" through the HTTP proxy on
// 127.0.0.1:port, 10 s; the proxy's exit as the service sees it.
std::optional<IpInfo> fetch_via_proxy(const Service& service, std::uint16_t port);

// The program's lookup: its service, answered from the cache for a day. A poisoned cache answers
// none and stores nothing.
std::optional<IpGeoInfo> lookup_ip_geo(const Service& service, util::Guarded<Cache>& cache, const util::Clock& clock,
                                       const std::string& text);

}  // namespace zephlin::ip_geo
