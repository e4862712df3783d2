// The DNS section: profiles, DNS-over-HTTPS addresses, fake IP, cache, the split rule set.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/dns.hpp"
#include "config/config_fixture.hpp"
#include "control/rule_set_folder/rule_set_folder.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::config::dns {
namespace {
using nlohmann::json;

// Returns the server tags in the order the section lists them. The order is part of the result,
// because the other tests here pick servers by position: 1 is "cn", 2 is "foreign" and 7 is
// "foreign3" in the cn profile.
std::vector<std::string> tags(const json& section) {
  std::vector<std::string> t;
  for (const auto& s : section["servers"]) t.push_back(s["tag"]);
  return t;
}

// Each row goes from JSON text through settings_of to build_dns_section, then its servers, its
// rules and its final server are compared, so one row shows how a switch moves all three together.
TEST(DnsSection, Profiles) {
  struct Case {
    const char* name;
    const char* settings;
    const char* detour;
    // The tag of the geosite rule set for the split, or nullopt when there is none to refer to. A
    // tag given to the overseas profile adds no rule, as the third row shows.
    std::optional<std::string> geosite;
    std::vector<std::string> servers;
    const char* rules;  // null: no "rules" key
    const char* final_server;
  };
  const std::vector<std::string> cn = {"bootstrap", "cn", "foreign", "cn2", "cn3", "cn4", "foreign2", "foreign3"};
  // Takes its list by value, so adding "fakeip" to the end leaves the shared cn list as it was for
  // the other rows.
  auto with_fakeip = [](std::vector<std::string> v) {
    v.push_back("fakeip");
    return v;
  };
  const std::string fake = R"({"query_type":["A","AAAA"],"server":"fakeip"})";
  // The three split rules without their enclosing brackets, so that they can be joined behind the
  // geosite rule or stand alone. Their order counts: the kernel's rules are a list, and the
  // comparison below is of the whole text.
  const std::string split3 =
      R"({"domain_suffix":[".cn",".baidu.com",".qq.com",".taobao.com",".jd.com",".163.com",".bilibili.com",".sina.com.cn",".zhihu.com",".douyin.com",".weibo.com",".aliyun.com",".wps.cn",".icbc.com.cn"],"server":"cn"},{"domain":["223.5.5.5","223.6.6.6","114.114.114.114"],"server":"cn"},{"domain_suffix":[".local",".home",".lan",".internal",".localhost"],"server":"cn"})";
  const std::string split_all = "[" + split3 + "]";
  const std::string split_rs = R"([{"rule_set":["geosite-cn"],"server":"cn"},)" + split3 + "]";
  const std::string fake_only = "[" + fake + "]";
  // The rules column points into the strings above, which must therefore outlive the table. In the
  // cn profile both the split and fake IP move the final server from "cn" to "foreign". The
  // profile name is trimmed but its case matters: "  overseas " is overseas, while "OVERSEAS"
  // reads as cn.
  const Case cases[] = {
      {"empty settings: cn", "{}", "P", std::nullopt, cn, nullptr, "cn"},
      {"OVERSEAS in capitals is cn", R"({"dnsProfile":"OVERSEAS"})", "P", std::nullopt, cn, nullptr, "cn"},
      {"overseas with spaces", R"({"dnsProfile":"  overseas "})", "P", "geosite-cn",
       {"bootstrap", "cf-doh", "google-doh"}, nullptr, "cf-doh"},
      {"overseas fake ip", R"({"dnsProfile":"overseas","dnsFakeIp":true})", "P", std::nullopt,
       {"bootstrap", "cf-doh", "google-doh", "fakeip"}, fake_only.c_str(), "cf-doh"},
      {"cn split with geosite", R"({"dnsSplit":true})", "P", "geosite-cn", cn, split_rs.c_str(), "foreign"},
      {"cn split without geosite", R"({"dnsSplit":true})", "P", std::nullopt, cn, split_all.c_str(), "foreign"},
      {"cn fake ip only", R"({"dnsFakeIp":true})", "P", std::nullopt, with_fakeip(cn), fake_only.c_str(), "foreign"},
      {"fake ip must be a boolean", R"({"dnsFakeIp":"true"})", "P", std::nullopt, cn, nullptr, "cn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json s = build_dns_section(test::settings_of(json::parse(c.settings)), c.detour, c.geosite);
    EXPECT_EQ(tags(s), c.servers);
    // The expected text is parsed and dumped again, so both sides have the same spacing and key
    // order and only a difference in content can fail the comparison.
    if (c.rules) EXPECT_EQ(s["rules"].dump(), json::parse(c.rules).dump());
    else EXPECT_FALSE(s.contains("rules"));
    EXPECT_EQ(s["final"], c.final_server);
    // Two booleans that differ mean exactly one of the keys is present: the section either gives
    // the cache a size or turns it off, never both and never neither.
    EXPECT_TRUE(s.contains("cache_capacity") != s.contains("disable_cache"));
  }
}

TEST(DnsSection, EmptySettingsServersInFull) {
  json s = build_dns_section(test::settings_of(json::object()), "P", std::nullopt);
  EXPECT_EQ(s["servers"][1].dump(), R"({"server":"223.5.5.5","server_port":53,"tag":"cn","type":"udp"})");
  EXPECT_EQ(s["servers"][2].dump(),
            R"({"detour":"P","path":"/dns-query","server":"8.8.8.8","server_port":443,"tag":"foreign","type":"https"})");
  // This server is given by name, so it needs a resolver for its own address. With IPv6 off that
  // resolver is an object restricted to ipv4_only; with IPv6 on, as checked below, it shrinks to
  // the bare tag "cn".
  EXPECT_EQ(s["servers"][7].dump(),
            R"({"detour":"P","domain_resolver":{"server":"cn","strategy":"ipv4_only"},"path":"/dns-query","server":"dns.quad9.net","server_port":443,"tag":"foreign3","type":"https"})");
  EXPECT_EQ(s["disable_cache"], true);
  json v6 = build_dns_section(test::settings_of(json{{"ipv6", true}}), "direct", std::nullopt);
  EXPECT_EQ(v6["servers"][7]["domain_resolver"], "cn");
  EXPECT_FALSE(v6["servers"][2].contains("detour")) << "direct means no detour";
}

TEST(DnsSection, DohAddresses) {
  struct Case {
    const char* address;
    const char* expected;
  };
  // A port that is out of range (99999) or not a number (abc) falls back to 443 and the address is
  // still used. "+853" reads as 853, and http becomes https on 443. Without a path the result is
  // /dns-query, but a lone "/" is kept, and the query stays part of the path.
  const Case cases[] = {
      {"https://doh.example:8443/q?x=1",
       R"({"domain_resolver":"bootstrap","path":"/q?x=1","server":"doh.example","server_port":8443,"tag":"t","type":"https"})"},
      {"http://1.1.1.1", R"({"path":"/dns-query","server":"1.1.1.1","server_port":443,"tag":"t","type":"https"})"},
      {"https://doh.example:99999/", R"({"domain_resolver":"bootstrap","path":"/","server":"doh.example","server_port":443,"tag":"t","type":"https"})"},
      {"https://doh.example:abc", R"({"domain_resolver":"bootstrap","path":"/dns-query","server":"doh.example","server_port":443,"tag":"t","type":"https"})"},
      {"https://[2001:db8::1]:443/d", R"({"path":"/d","server":"2001:db8::1","server_port":443,"tag":"t","type":"https"})"},
      {"https://[2001:db8::1]/d", R"({"path":"/d","server":"2001:db8::1","server_port":443,"tag":"t","type":"https"})"},
      {"  https://9.9.9.9:+853  ", R"({"path":"/dns-query","server":"9.9.9.9","server_port":853,"tag":"t","type":"https"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto s = doh_server("t", c.address, "", json("bootstrap"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->dump(), c.expected);
  }
  // An address without a scheme is no DoH address: the function returns nothing instead of
  // assuming https.
  EXPECT_FALSE(doh_server("t", "8.8.8.8", "", std::nullopt).has_value());
}

// Every form a resolver is written in, as "dnsForeign" of the cn profile behind the detour "P" and as
// "dnsCn" (no detour, resolved through "bootstrap").
TEST(DnsSection, UpstreamForms) {
  struct Case {
    const char* address;
    const char* foreign;  // the "foreign" server
    const char* cn;       // the "cn" server
  };
  // Without a port, tls and quic take 853, https and h3 take 443, and tcp, udp and a bare address
  // take 53. A bare IPv6 address is taken whole, so its last group is not mistaken for a port; a
  // port after IPv6 needs the brackets. A name is resolved through "cn" on the foreign side and
  // through "bootstrap" on the cn side.
  const Case cases[] = {
      {"tls://1.1.1.1", R"({"detour":"P","server":"1.1.1.1","server_port":853,"tag":"foreign","type":"tls"})",
       R"({"server":"1.1.1.1","server_port":853,"tag":"cn","type":"tls"})"},
      {"tls://dns.example:8853",
       R"({"detour":"P","domain_resolver":{"server":"cn","strategy":"ipv4_only"},"server":"dns.example","server_port":8853,"tag":"foreign","type":"tls"})",
       R"({"domain_resolver":"bootstrap","server":"dns.example","server_port":8853,"tag":"cn","type":"tls"})"},
      {"quic://dns.example", R"({"detour":"P","domain_resolver":{"server":"cn","strategy":"ipv4_only"},"server":"dns.example","server_port":853,"tag":"foreign","type":"quic"})",
       R"({"domain_resolver":"bootstrap","server":"dns.example","server_port":853,"tag":"cn","type":"quic"})"},
      {"https://doh.example/q", R"({"detour":"P","domain_resolver":{"server":"cn","strategy":"ipv4_only"},"path":"/q","server":"doh.example","server_port":443,"tag":"foreign","type":"https"})",
       R"({"domain_resolver":"bootstrap","path":"/q","server":"doh.example","server_port":443,"tag":"cn","type":"https"})"},
      {"h3://1.1.1.1/dns-query", R"({"detour":"P","path":"/dns-query","server":"1.1.1.1","server_port":443,"tag":"foreign","type":"h3"})",
       R"({"path":"/dns-query","server":"1.1.1.1","server_port":443,"tag":"cn","type":"h3"})"},
      {"h3://dns.example:4443", R"({"detour":"P","domain_resolver":{"server":"cn","strategy":"ipv4_only"},"path":"/dns-query","server":"dns.example","server_port":4443,"tag":"foreign","type":"h3"})",
       R"({"domain_resolver":"bootstrap","path":"/dns-query","server":"dns.example","server_port":4443,"tag":"cn","type":"h3"})"},
      {"tcp://9.9.9.9", R"({"detour":"P","server":"9.9.9.9","server_port":53,"tag":"foreign","type":"tcp"})",
       R"({"server":"9.9.9.9","server_port":53,"tag":"cn","type":"tcp"})"},
      {"udp://9.9.9.9:5353", R"({"detour":"P","server":"9.9.9.9","server_port":5353,"tag":"foreign","type":"udp"})",
       R"({"server":"9.9.9.9","server_port":5353,"tag":"cn","type":"udp"})"},
      {"9.9.9.9:5353", R"({"detour":"P","server":"9.9.9.9","server_port":5353,"tag":"foreign","type":"udp"})",
       R"({"server":"9.9.9.9","server_port":5353,"tag":"cn","type":"udp"})"},
      {"2001:4860:4860::8888", R"({"detour":"P","server":"2001:4860:4860::8888","server_port":53,"tag":"foreign","type":"udp"})",
       R"({"server":"2001:4860:4860::8888","server_port":53,"tag":"cn","type":"udp"})"},
      {"[2001:4860:4860::8888]:53", R"({"detour":"P","server":"2001:4860:4860::8888","server_port":53,"tag":"foreign","type":"udp"})",
       R"({"server":"2001:4860:4860::8888","server_port":53,"tag":"cn","type":"udp"})"},
      {"dns.example", R"({"detour":"P","domain_resolver":{"server":"cn","strategy":"ipv4_only"},"server":"dns.example","server_port":53,"tag":"foreign","type":"udp"})",
       R"({"domain_resolver":"bootstrap","server":"dns.example","server_port":53,"tag":"cn","type":"udp"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Only one of the two settings is given at a time, so the other server keeps its default and
    // position 2 or 1 shows the effect of that address alone.
    EXPECT_EQ(build_dns_section(test::settings_of(json{{"dnsForeign", c.address}}), "P", std::nullopt)["servers"][2].dump(), c.foreign);
    EXPECT_EQ(build_dns_section(test::settings_of(json{{"dnsCn", c.address}}), "P", std::nullopt)["servers"][1].dump(), c.cn);
  }
}

TEST(DnsSection, UserResolversAndCache) {
  struct Case {
    const char* settings;
    const char* detour;
    // Position in "servers", which depends on the profile: 1 is "cn" in the cn profile but
    // "cf-doh" in the overseas one.
    std::size_t server;
    const char* expected;
  };
  // A cn address of spaces counts as not given and falls back to 223.5.5.5. In the overseas
  // profile dnsForeign replaces the "cf-doh" server under the same tag, and it gets no detour even
  // though "P" is passed.
  const Case cases[] = {
      {R"({"dnsForeign":"8.8.4.4"})", "P", 2, R"({"detour":"P","server":"8.8.4.4","server_port":53,"tag":"foreign","type":"udp"})"},
      {R"({"dnsForeign":"8.8.4.4"})", "direct", 2, R"({"server":"8.8.4.4","server_port":53,"tag":"foreign","type":"udp"})"},
      {R"({"dnsForeign":"http://1.1.1.1"})", "P", 2,
       R"({"detour":"P","path":"/dns-query","server":"1.1.1.1","server_port":443,"tag":"foreign","type":"https"})"},
      {R"({"dnsCn":"https://dns.alidns.com/dns-query"})", "P", 1,
       R"({"domain_resolver":"bootstrap","path":"/dns-query","server":"dns.alidns.com","server_port":443,"tag":"cn","type":"https"})"},
      {R"({"dnsCn":"   "})", "P", 1, R"({"server":"223.5.5.5","server_port":53,"tag":"cn","type":"udp"})"},
      {R"({"dnsProfile":"overseas","dnsForeign":"https://dns.google/dns-query"})", "P", 1,
       R"({"domain_resolver":"bootstrap","path":"/dns-query","server":"dns.google","server_port":443,"tag":"cf-doh","type":"https"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(build_dns_section(test::settings_of(json::parse(c.settings)), c.detour, std::nullopt)["servers"][c.server].dump(), c.expected);
  }
  struct Cache {
    const char* value;
    bool capacity;
  };
  // Only a positive whole number sets a capacity. Zero, a negative, a fraction and a number in
  // quotes turn the cache off, and so does 18446744073709551615, which is 2^64-1 and does not fit
  // a signed 64-bit integer.
  for (const Cache& c : {Cache{"4096", true}, Cache{"0", false}, Cache{"-5", false}, Cache{"4.5", false},
                         Cache{"\"4096\"", false}, Cache{"18446744073709551615", false}}) {
    SCOPED_TRACE(c.value);
    // The value is parsed as JSON, not passed as text, so that 4096 arrives as a number and "4096"
    // in quotes as a string; that difference is what the rows test.
    json s = build_dns_section(test::settings_of(json{{"dnsCache", json::parse(c.value)}}), "P", std::nullopt);
    EXPECT_EQ(s.contains("cache_capacity"), c.capacity);
    EXPECT_EQ(s.contains("disable_cache"), !c.capacity);
  }
}

TEST(DnsSection, DefaultResolverAndSplitFile) {
  EXPECT_EQ(default_domain_resolver(test::settings_of(json::object())).dump(), R"({"server":"cn","strategy":"ipv4_only"})");
  EXPECT_EQ(default_domain_resolver(test::settings_of(json{{"ipv6", true}, {"dnsProfile", "overseas"}})).dump(), R"({"server":"cf-doh"})");
  // An empty data directory gives no path at all, so nothing is looked up relative to the working
  // directory.
  EXPECT_FALSE(geosite_cn_path("", rule_set_folder::read_rule_set_folder("", {})).has_value());
  test::TempDir dir;
  const std::string d = dir.path().string();
  const json split = {{"dnsSplit", true}};
  EXPECT_FALSE(split_rule(test::settings_of(split), d, rule_set_folder::read_rule_set_folder(d, {})).has_value()) << "no file yet";
  // One byte is enough: the split rule depends on the file being found in the folder, not on what
  // it contains.
  test::write_file(dir / "rulesets" / "geosite-cn.srs", "x");
  // The folder is read again after the file is written, because split_rule takes the listing as an
  // argument. The same listing then serves the refusals below, so they come from the profile and
  // the switch and not from an absent file.
  const auto seen = rule_set_folder::read_rule_set_folder(d, {});
  EXPECT_TRUE(split_rule(test::settings_of(split), d, seen).has_value());
  EXPECT_FALSE(split_rule(test::settings_of(json{{"dnsSplit", true}, {"dnsProfile", "overseas"}}), d, seen).has_value());
  EXPECT_FALSE(split_rule(test::settings_of(json::object()), d, seen).has_value());
}

}  // namespace
}  // namespace zephlin::config::dns
