#pragma once
// The machine's public address and its country, as two public services see it.
#include <string>

#include "platform/http_client.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::public_ip {

struct Services {
  std::string geo_base;       // asked first: GET <base>/geoip
  std::string fallback_base;  // then: GET <base>/json/?fields=status,query,countryCode
  platform::HostPolicy policy = platform::HostPolicy::public_only();
};

struct PublicIpInfo {
  std::string ip;
  std::string country_code;  // lower case; "un" when the service gave none
};
util::OJson to_json(const PublicIpInfo& info);

// No proxy, 5 s per request, the second service only when the first gives no address; every failure
// reads "无法获取公网 IP".
util::Result<PublicIpInfo> get_public_ip_info(platform::HttpClient& http, const Services& services);

}  // namespace zephlin::public_ip
