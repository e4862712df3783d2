/*
 * Checks the lookup of an address's country and provider, from the text given to the record
 * returned. lookup_ip_geo takes its answers from a shared, time-limited cache or from the service,
 * while fetch_via_proxy asks through a local proxy for the exit's own address. The helpers for
 * provider matching, URL segments and the cache are tested alone first. The later tests run
 * against a loopback server whose request counter shows whether an answer came from the cache or
 * the network.
 */
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/diagnostics/ip_geo/ip_geo.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "support/fixed_clock.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::ip_geo {
namespace {
using namespace std::chrono_literals;

TEST(IpGeo, ProviderClassesBySubstring) {
  struct Case {
    const char* org;
    const char* isp;
    const char* as;
    bool cdn;
  };
  // One match in any of the three fields is enough, in upper or mixed case and in Chinese as well.
  const std::vector<Case> cases = {
      {"Amazon.com, Inc.", "Amazon Technologies Inc.", "AS16509 Amazon.com, Inc.", true},
      {"Laws Consulting", "", "", true},  // "aws" inside a word still counts
      {"Alibaba (US) Technology Co., Ltd.", "", "", true},
      {"", "", "AS13335 CLOUDFLARENET", true},
      {"", "中国电信", "阿里云计算", true},
      {"", "", "", false},
      {"Hetzner Online GmbH", "Hetzner", "AS24940 Hetzner Online GmbH", false},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_provider(c.org, c.isp, c.as), c.cdn) << c.org << "|" << c.as;
}

// A number is not converted to text: a wrong type, a null, a missing key and a value that is no
// object all give "".
TEST(IpGeo, JsonStrTakesOnlyStrings) {
  const auto v = util::Json::parse(R"({"as":16509,"org":"x","n":null})");
  EXPECT_EQ(json_str(v, "org"), "x");
  EXPECT_EQ(json_str(v, "as"), "");
  EXPECT_EQ(json_str(v, "n"), "");
  EXPECT_EQ(json_str(v, "missing"), "");
  EXPECT_EQ(json_str(util::Json::array(), "org"), "");
}

TEST(IpGeo, OnlyHostsAndAddressesReachTheUrl) {
  struct Case {
    const char* text;
    std::optional<std::string> segment;
  };
  // IPv6 loses its brackets and has its colons escaped, and other scripts are escaped byte by byte
  // in UTF-8. Text with a slash, space or # is refused outright, not escaped or trimmed, so it
  // cannot alter the path or query.
  const std::vector<Case> cases = {
      {"1.2.3.4", "1.2.3.4"},
      {"example.com", "example.com"},
      {"[2001:db8::1]", "2001%3Adb8%3A%3A1"},
      {"2001:db8::1", "2001%3Adb8%3A%3A1"},
      {"例子.测试", "%E4%BE%8B%E5%AD%90.%E6%B5%8B%E8%AF%95"},
      {"evil.com/../admin?x=1", std::nullopt},
      {"a b", std::nullopt},
      {"host#frag", std::nullopt},
      {"", std::nullopt},
      {" 1.1.1.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_segment(c.text), c.segment) << c.text;
}

TEST(IpGeo, CacheStaysBoundedAndDropsStaleFirst) {
  const auto t0 = std::chrono::system_clock::time_point(1000h);
  Cache cache(600);
  for (int i = 0; i < 520; ++i) cache.put("old" + std::to_string(i), t0, IpGeoInfo{});
  ASSERT_EQ(cache.size(), 520u);
  // A day later the old ones are stale: the next insert into a map of 512+ purges them.
  const auto t1 = t0 + 86400s;
  // An answer lives for less than 86400 seconds: at 86399 it is still used, at 86400 it is not.
  EXPECT_FALSE(cache.fresh("old1", t1));
  EXPECT_TRUE(cache.fresh("old1", t0 + 86399s));
  // The 520 old entries exceed the purge threshold of 512 and are all stale, so only the new one
  // remains.
  cache.put("new", t1, IpGeoInfo{.query = "n"});
  EXPECT_EQ(cache.size(), 1u);
  // Fresh answers past the cap: the oldest go, the map never grows past it.
  for (int i = 0; i < 700; ++i) cache.put("k" + std::to_string(i), t1 + std::chrono::seconds(i), IpGeoInfo{});
  // "new" and k0 to k699 make 701 entries for 600 places, so 101 go: "new" and k0 to k99. That
  // makes k100 the oldest one left.
  EXPECT_EQ(cache.size(), 600u);
  // After 700 seconds nothing here is stale yet, so a miss means the entry was pushed out.
  EXPECT_FALSE(cache.fresh("new", t1 + 700s));
  EXPECT_FALSE(cache.fresh("k99", t1 + 700s));
  EXPECT_TRUE(cache.fresh("k100", t1 + 700s));
  EXPECT_TRUE(cache.fresh("k699", t1 + 700s));
}

// A geolocation service on loopback that counts its requests and answers by address.
struct GeoServer {
  // Atomic because the handler runs on the server's threads while the test reads the count.
  std::atomic<int> hits{0};
  std::mutex m;
  std::string last_target;
  // Declared last, so the members its handler uses exist before it starts and outlive it when the
  // struct is destroyed.
  test::LoopbackHttpServer server{[this](httplib::Server& s) {
    s.Get(R"(/json/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      {
        std::lock_guard g(m);
        last_target = req.target;
      }
      // The captured text after /json/ is the address asked about; it is empty when the caller
      // wants its own exit.
      const std::string who = req.matches[1];
      if (who == "10.0.0.1") {
        // A refusal comes with HTTP 200, so only the "status" in the body tells it from a success.
        res.set_content(R"({"status":"fail","message":"private range","query":"10.0.0.1"})", "application/json");
      } else if (who == "broken.test") {
        res.set_content("<html>", "text/html");
      } else if (who.empty()) {
        res.set_content(R"({"status":"success","query":"203.0.113.9","country":"日本","countryCode":"JP","isp":"X","org":"Y"})",
                        "application/json");
      } else {
        res.status = 404;  // the body decides, not the status
        res.set_content(R"({"status":"success","query":")" + who +
                            R"(","country":"United States","countryCode":"US","org":"Amazon.com, Inc.","as":"AS16509 Amazon.com, Inc."})",
                        "application/json");
      }
    });
  }};
};

// st comes last, so the AppState is destroyed before the clock, directory and server it works
// with.
struct StateFixture : ::testing::Test {
  GeoServer geo;
  test::FixedClock clock{std::chrono::system_clock::time_point(1000h)};
  test::TempDir dir;
  std::unique_ptr<AppState> st;
  void SetUp() override {
    auto s = test::test_services(dir.path());
    // The state borrows the fixture's clock, which lets a test move time forward after the state
    // is built.
    s.clock = test::unowned<const util::Clock>(clock);
    s.allow_loopback_downloads = true;
    s.public_services.ip_geo = geo.server.url("");
    st = std::make_unique<AppState>(std::move(s));
  }
};

using IpGeoLookup = StateFixture;

TEST_F(IpGeoLookup, ADayOfAnswersFromTheCache) {
  auto a = lookup_ip_geo(st->ip_geo_service(), st->ip_geo_cache, st->clock(), "1.2.3.4");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->query, "1.2.3.4");
  EXPECT_EQ(a->isp, "");  // left out by the service
  EXPECT_TRUE(a->cdn);
  // The lookup names the fields it wants, including "as", which the provider match reads.
  EXPECT_EQ(geo.last_target, "/json/1.2.3.4?fields=status,query,country,countryCode,isp,org,as");
  clock.advance(86399s);
  EXPECT_EQ(lookup_ip_geo(st->ip_geo_service(), st->ip_geo_cache, st->clock(), "1.2.3.4"), a);
  EXPECT_EQ(geo.hits, 1);
  // This second completes the 86400, so the entry is stale and the next lookup goes out again.
  clock.advance(1s);
  EXPECT_EQ(lookup_ip_geo(st->ip_geo_service(), st->ip_geo_cache, st->clock(), "1.2.3.4"), a);
  EXPECT_EQ(geo.hits, 2);
}

TEST_F(IpGeoLookup, FailuresAreNeverRemembered) {
  for (const char* who : {"10.0.0.1", "broken.test"}) {
    EXPECT_FALSE(lookup_ip_geo(st->ip_geo_service(), st->ip_geo_cache, st->clock(), who)) << who;
    EXPECT_FALSE(lookup_ip_geo(st->ip_geo_service(), st->ip_geo_cache, st->clock(), who)) << who;
  }
  // Two hosts asked twice each: a remembered failure would have left fewer than 4 requests.
  EXPECT_EQ(geo.hits, 4);
  // Not a host or an address: nothing is sent at all.
  EXPECT_FALSE(lookup_ip_geo(st->ip_geo_service(), st->ip_geo_cache, st->clock(), "x/../../admin"));
  EXPECT_EQ(geo.hits, 4);
  EXPECT_EQ(st->ip_geo_cache.lock()->size(), 0u);
}

TEST_F(IpGeoLookup, APoisonedCacheAnswersNoneWithoutARequest) {
  try {
    // The exception destroys the guard during unwinding, which marks the lock as poisoned. Later
    // lookups then answer none rather than use the cache or ask the service.
    auto held = st->ip_geo_cache.lock();
    throw std::runtime_error("a thread ends while holding the cache");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lookup_ip_geo(st->ip_geo_service(), st->ip_geo_cache, st->clock(), "1.2.3.4"));
  EXPECT_EQ(geo.hits, 0);
}

TEST_F(IpGeoLookup, ThroughTheProxyTheExitIsAsked) {
  // Nothing listens on this port: the proxy connection fails at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_via_proxy(st->ip_geo_service(), test::free_port()));
  // The limit tells a refused connection from one that waits for a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The server itself was reachable, so zero hits show that there is no fallback to a direct
  // request.
  EXPECT_EQ(geo.hits, 0);
}

TEST(IpGeoFetch, ViaProxyReadsTheExit) {
  GeoServer geo;
  test::LoopbackProxy proxy;
  auto http = platform::make_curl_http_client();
  const std::string base = geo.server.url("");
  Service s{http.get(), base, platform::HostPolicy::allow_loopback_for_tests()};
  auto got = fetch_via_proxy(s, static_cast<std::uint16_t>(proxy.port()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->query, "203.0.113.9");
  // The proxied request does not ask for "as", and the JSON holds only the five fields that came
  // back.
  EXPECT_EQ(to_json(*got).dump(), R"({"query":"203.0.113.9","country":"日本","countryCode":"JP","isp":"X","org":"Y"})");
  ASSERT_EQ(proxy.targets().size(), 1u);
  // The proxy sees the full URL. With no address after /json/, the service reports on the address
  // the request arrives from.
  EXPECT_EQ(proxy.targets()[0], base + "/json/?fields=status,query,country,countryCode,isp,org");
}

}  // namespace
}  // namespace zephlin::ip_geo
