/*
 * Finds out where an address lies and who runs it, through one JSON service. lookup_ip_geo tries
 * the cache first, then fetch_geo, which turns the text into a path segment, sends the request and
 * sets the provider flag; only a successful answer is stored. fetch_via_proxy asks about the
 * proxy's own exit and does not touch the cache. Both requests go through success_body, which
 * applies the service's policy and turns a failed send, an unreadable body or a refusal into an
 * empty optional.
 */
#include "core/diagnostics/ip_geo/ip_geo.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "util/guarded.hpp"
#include "util/json_member.hpp"
#include "util/record_define.hpp"
#include "util/time_util.hpp"
#include "util/text/unicode.hpp"
#include "util/text/url.hpp"
#include "util/validate.hpp"

namespace zephlin::ip_geo {
namespace {

// Latin entries must be written in lower case, because classify_provider searches a lower-cased
// text and a capital here would never match.
constexpr std::array<std::string_view, 21> kProviderKeywords = {
    "cloudflare", "akamai", "amazon",  "aws",    "cloudfront", "fastly", "oracle",
    "azure",      "google", "tencent", "aliyun", "alibaba",    "huawei", "gcore",
    "cdn77",      "阿里云", "腾讯云",  "华为云", "阿里",       "腾讯",   "华为"};

constexpr std::uint64_t kMaxBody = 64 * 1024;

std::optional<util::Json> success_body(const Service& s, platform::HttpRequest req) {
  if (!s.http) return std::nullopt;
  // Set here, over whatever the caller put into the request, so both lookups keep to the service's
  // host policy and the 64 KiB body limit.
  req.policy = s.policy;
  req.max_body_bytes = kMaxBody;
  auto r = s.http->send(req);
  // The status code is not looked at: the body says whether the service located the address.
  if (!r.ok()) return std::nullopt;
  auto j = util::parse_json(r.response.body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  if (json_str(*j, "status") != "success") return std::nullopt;
  return std::move(j).value();
}

}  // namespace

const util::rec::Table<IpInfo>& record_table(const IpInfo*) {
  using R = IpInfo;
  namespace rec = util::rec;
  static const rec::Table<R> t{"IpInfo",
                               {rec::required("query", &R::query), rec::required("country", &R::country),
                                rec::required("countryCode", &R::countryCode), rec::required("isp", &R::isp),
                                rec::required("org", &R::org)}};
  return t;
}

const util::rec::Table<IpGeoInfo>& record_table(const IpGeoInfo*) {
  using R = IpGeoInfo;
  namespace rec = util::rec;
  static const rec::Table<R> t{"IpGeoInfo",
                               {rec::required("query", &R::query), rec::required("country", &R::country),
                                rec::required("countryCode", &R::countryCode), rec::required("isp", &R::isp),
                                rec::required("org", &R::org), rec::required("as", &R::as),
                                rec::required("cdn", &R::cdn)}};
  return t;
}

util::OJson to_json(const IpInfo& i) { return util::rec::write(i); }

util::OJson to_json(const IpGeoInfo& i) { return util::rec::write(i); }

std::string json_str(const util::Json& v, std::string_view key) { return util::text_member_or(v, key); }

bool classify_provider(std::string_view org, std::string_view isp, std::string_view as) {
  std::string joined(org);
  // The blanks keep a match from running across two fields: org ending in "a" and isp starting
  // with "ws" must not read as "aws". No keyword contains a blank, so no real match is lost.
  joined += ' ';
  joined += isp;
  joined += ' ';
  joined += as;
  const std::string lower = util::text::to_lower(joined);
  return std::any_of(kProviderKeywords.begin(), kProviderKeywords.end(),
                     [&](std::string_view k) { return lower.find(k) != std::string::npos; });
}

std::optional<std::string> path_segment(std::string_view text) {
  std::string_view t = text;
  // The brackets come off before the checks, so "[::1]" and "::1" give the same segment; "[]" is
  // too short to be stripped and goes on as it is.
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  const bool literal = platform::classify_address_text(t) != platform::AddressClass::not_an_address;
  // domain returns a value when it objects to the name, so a value here means refusal. An IP
  // literal skips that check.
  if (!literal && util::validate::domain("server", t)) return std::nullopt;
  return util::text::percent_encode(t, util::text::PercentEncodeSet::component);
}

bool Cache::is_fresh(TimePoint at, TimePoint now) const {
  // The cast cuts toward zero: an entry 86,399.9 s old still counts as fresh, and one stamped half
  // a second ahead of now has age 0.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
  // A clock that went back makes the entry's age unknown: ask again.
  return age >= 0 && age <= kFreshSeconds;
}

std::optional<IpGeoInfo> Cache::fresh(const std::string& text, TimePoint now) const {
  auto it = map_.find(text);
  if (it == map_.end() || !is_fresh(it->second.first, now)) return std::nullopt;
  return it->second.second;
}

void Cache::put(const std::string& text, TimePoint now, IpGeoInfo info) {
  // Runs before the capacity check, so stale entries leave first and fresh ones are evicted only
  // if that was not enough.
  if (map_.size() >= kPurgeAt) std::erase_if(map_, [&](const auto& e) { return !is_fresh(e.second.first, now); });
  // Replacing an existing key does not grow the map, so it needs no eviction.
  if (!map_.contains(text) && map_.size() >= capacity_) {
    // Still full of fresh answers: the oldest make room.
    std::vector<std::pair<TimePoint, std::string>> by_age;
    by_age.reserve(map_.size());
    for (const auto& [k, v] : map_) by_age.emplace_back(v.first, k);
    // The extra 1 is the slot for the new entry: 4096 entries at a capacity of 4096 drop one.
    const std::size_t drop = map_.size() - capacity_ + 1;
    // Moves the drop oldest entries to the front without sorting the rest; equal times are decided
    // by the key text. by_age holds copies of the keys, so erasing from the map does not disturb
    // it.
    std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(drop - 1), by_age.end());
    for (std::size_t i = 0; i < drop; ++i) map_.erase(by_age[i].second);
  }
  map_.insert_or_assign(text, std::make_pair(now, std::move(info)));
}

std::optional<IpGeoInfo> fetch_geo(const Service& s, std::string_view text) {
  auto seg = path_segment(text);
  if (!seg) return std::nullopt;
  platform::HttpRequest req;
  req.url = s.base + "/json/" + *seg + "?fields=status,query,country,countryCode,isp,org,as";
  req.timeout = std::chrono::seconds(5);
  req.connect_timeout = std::chrono::seconds(5);
  auto j = success_body(s, std::move(req));
  if (!j) return std::nullopt;
  IpGeoInfo g{json_str(*j, "query"), json_str(*j, "country"), json_str(*j, "countryCode"),
              json_str(*j, "isp"),   json_str(*j, "org"),     json_str(*j, "as"), false};
  // Needs the fields already filled in; the false given above only holds the place until then.
  g.cdn = classify_provider(g.org, g.isp, g.as);
  return g;
}

std::optional<IpInfo> fetch_via_proxy(const Service& s, std::uint16_t port) {
  platform::HttpRequest req;
  req.url = s.base + "/json/?fields=status,query,country,countryCode,isp,org";
  // The path names no address, so the service reports on the one the request comes from, which is
  // the proxy's exit.
  req.proxy = "http://127.0.0.1:" + std::to_string(port);
  req.timeout = std::chrono::seconds(10);
  req.connect_timeout = std::chrono::seconds(10);
  auto j = success_body(s, std::move(req));
  if (!j) return std::nullopt;
  return IpInfo{json_str(*j, "query"), json_str(*j, "country"), json_str(*j, "countryCode"), json_str(*j, "isp"),
                json_str(*j, "org")};
}

std::optional<IpGeoInfo> lookup_ip_geo(const Service& service, util::Guarded<Cache>& cache, const util::Clock& clock,
                                       const std::string& text) {
  try {
    // The lock is released at the end of this expression and not held during the request. Two
    // callers that miss the same text may therefore both ask, and the later put replaces the
    // earlier.
    if (auto hit = cache.lock()->fresh(text, clock.now())) return hit;
  } catch (const util::PoisonedLock&) {
    return std::nullopt;
  }
  auto got = fetch_geo(service, text);
  if (!got) return std::nullopt;
  try {
    // The clock is read again, so the entry's age counts from the answer and not from the start of
    // the request. If the lock is poisoned by now, the answer is still returned, just not kept.
    cache.lock()->put(text, clock.now(), *got);
  } catch (const util::PoisonedLock&) {
  }
  return got;
}

}  // namespace zephlin::ip_geo
