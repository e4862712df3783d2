/*
 * Asks up to two web services for the machine's public address and country, and turns the first
 * usable answer into a PublicIpInfo. get_public_ip_info sets the order; a request goes through
 * ask, which folds transport errors, bad statuses and bad JSON into one empty result, and text_of
 * and code_of then read the fields. No state is kept between calls.
 */
#include "core/diagnostics/public_ip/public_ip.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "util/record_define.hpp"
#include "util/json_member.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::public_ip {
namespace {

std::optional<util::Json> ask(platform::HttpClient& http, const Services& s, const std::string& url) {
  platform::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(5);
  req.connect_timeout = std::chrono::seconds(5);
  req.policy = s.policy;
  req.max_body_bytes = 65536;
  auto r = http.send(req);
  if (!r.ok() || r.response.status < 200 || r.response.status > 299) return std::nullopt;
  auto j = util::parse_json(r.response.body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return std::move(j).value();
}

// An empty text counts as none.
std::optional<std::string> text_of(const util::Json& o, const char* key) {
  auto t = util::text_member(o, key);
  return t && !t->empty() ? t : std::nullopt;
}

// "DE" becomes "de". A code that text_of rejects becomes "un", so a missing country does not
// discard an address already found.
std::string code_of(const util::Json& o, const char* key) {
  auto c = text_of(o, key);
  return c ? util::text::to_lower(*c) : "un";
}

}  // namespace

const util::rec::Table<PublicIpInfo>& record_table(const PublicIpInfo*) {
  using R = PublicIpInfo;
  static const util::rec::Table<R> t{
      "PublicIpInfo", {util::rec::required("ip", &R::ip), util::rec::required("countryCode", &R::country_code)}};
  return t;
}

util::OJson to_json(const PublicIpInfo& info) { return util::rec::write(info); }

util::Result<PublicIpInfo> get_public_ip_info(platform::HttpClient& http, const Services& s) {
  if (auto first = ask(http, s, s.geo_base + "/geoip"))
    if (auto ip = text_of(*first, "ip"))
      // A present "country_code" is the one read, even when it is unusable.
      return PublicIpInfo{*ip, code_of(*first, first->contains("country_code") ? "country_code" : "countryCode")};
  // Also reached when the first service did answer, but without a usable address.
  if (auto second = ask(http, s, s.fallback_base + "/json/?fields=status,query,countryCode")) {
    auto status = second->find("status");
    auto ip = text_of(*second, "query");
    // A 2xx reply can still report a failure in its body, so the status word and a non-empty
    // address are both required.
    if (status != second->end() && status->is_string() && *status == "success" && ip)
      return PublicIpInfo{*ip, code_of(*second, "countryCode")};
  }
  return util::err("无法获取公网 IP");
}

}  // namespace zephlin::public_ip

ZEPHLIN_RECORD(zephlin::public_ip::PublicIpInfo);
