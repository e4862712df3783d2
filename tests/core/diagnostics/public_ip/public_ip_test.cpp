/*
 * The lookup of the public address is run against a fake HTTP client that plays two services by
 * URL prefix. The first service is asked with a five-second limit and no proxy; when it fails or
 * gives no usable ip, the second is asked, and when that fails too the caller gets one error text.
 * A missing country is written as un, and codes come out in lower case.
 */
#include <gtest/gtest.h>

#include "core/diagnostics/public_ip/public_ip.hpp"
#include "support/fake_http_client.hpp"

namespace zephlin::public_ip {
namespace {

const Services kServices{"https://geo.test", "http://info.test", platform::HostPolicy::public_only()};

struct Case {
  const char* what;
  int first_status;
  std::string first_body;  // empty: the first service is unreachable
  int second_status;
  std::string second_body;
  std::string want;  // "ip cc", or the error text
};

TEST(PublicIp, TwoServicesOneAfterTheOther) {
  const std::vector<Case> cases = {
      {"upper-case country_code", 200, R"({"ip":"1.2.3.4","country_code":"HK"})", 0, "", "1.2.3.4 hk"},
      {"a null country_code wins over countryCode", 200, R"({"ip":"1.2.3.4","country_code":null,"countryCode":"JP"})", 0, "",
       "1.2.3.4 un"},
      {"countryCode when country_code is absent", 200, R"({"ip":"1.2.3.4","countryCode":"JP"})", 0, "", "1.2.3.4 jp"},
      {"ip alone", 200, R"({"ip":"1.2.3.4"})", 0, "", "1.2.3.4 un"},
      {"empty ip asks the second", 200, R"({"ip":""})", 200, R"({"status":"success","query":"5.6.7.8","countryCode":"US"})",
       "5.6.7.8 us"},
      {"non-string ip asks the second", 200, R"({"ip":5})", 200, R"({"status":"success","query":"5.6.7.8"})", "5.6.7.8 un"},
      {"503 asks the second", 503, "{}", 200, R"({"status":"success","query":"5.6.7.8","countryCode":"DE"})", "5.6.7.8 de"},
      {"second not success", 503, "{}", 200, R"({"status":"fail","query":"5.6.7.8"})", "无法获取公网 IP"},
      {"both unreachable", 0, "", 0, "", "无法获取公网 IP"},
      {"second not JSON", 200, "nope", 200, "nope", "无法获取公网 IP"},
  };
  for (const auto& c : cases) {
    test::FakeHttpClient http;
    http.set_handler([&](const platform::HttpRequest& r) {
      platform::HttpResult out;
      bool first = r.url.rfind("https://geo.test", 0) == 0;
      int status = first ? c.first_status : c.second_status;
      // Status 0 is what makes a service unreachable here, whatever its body: only the error is
      // set. Rows whose first answer suffices use it for the second service, which then has
      // nothing to add.
      if (status == 0) {
        out.error = platform::HttpError{platform::HttpErrorKind::connect, "refused", ""};
        return out;
      }
      out.response.status = status;
      out.response.body = first ? c.first_body : c.second_body;
      return out;
    });
    auto r = get_public_ip_info(http, kServices);
    EXPECT_EQ(r.ok() ? r->ip + " " + r->country_code : r.error(), c.want) << c.what;
    auto reqs = http.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].url, "https://geo.test/geoip");
    EXPECT_FALSE(reqs[0].proxy.has_value());
    EXPECT_EQ(reqs[0].timeout, std::chrono::seconds(5));
    if (reqs.size() > 1) {
      EXPECT_EQ(reqs[1].url, "http://info.test/json/?fields=status,query,countryCode");
    }
  }
}

TEST(PublicIp, WrittenIpThenCountryCode) {
  EXPECT_EQ(util::dump_compact(to_json({"1.2.3.4", "hk"})), R"({"ip":"1.2.3.4","countryCode":"hk"})");
}

}  // namespace
}  // namespace zephlin::public_ip
