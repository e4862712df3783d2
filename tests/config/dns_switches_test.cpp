// The DNS tab's four switches in the kernel's file: automatic local-network upstream, the DoH address,
// pollution detection (an abnormal answer falls through to the next upstream) and leak protection
// (proxied names resolve only through an encrypted upstream). Read back from the generated file and
// checked by the kernel.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "config/config_fixture.hpp"
#include "config/dns.hpp"
#include "config/kernel_check.hpp"

namespace zephlin::config {
namespace {
using nlohmann::json;

json section(const json& settings) { return dns::build_dns_section(test::settings_of(settings), "P", std::nullopt); }

const json* server(const json& dns, const std::string& tag) {
  for (const auto& s : dns["servers"])
    if (s["tag"] == tag) return &s;
  return nullptr;
}

// The servers the rules send to, in order ("lan", "cn", ...), with "+ip" for a rule that checks the answer.
std::vector<std::string> rule_servers(const json& dns) {
  std::vector<std::string> out;
  if (!dns.contains("rules")) return out;
  for (const auto& r : dns["rules"]) out.push_back(r["server"].get<std::string>() + (r.contains("ip_cidr") ? "+ip" : ""));
  return out;
}

TEST(DnsSwitches, EachSwitchChangesWhatItSays) {
  struct Case {
    const char* name;
    json settings;
    std::vector<std::string> rules;
    const char* final_server;
    const char* foreign;  // the foreign (cn) or cf-doh (overseas) server's address and type
  };
  const Case cases[] = {
      {"all off", json::object(), {}, "cn", "https 8.8.8.8"},
      {"auto: the local network's names go to its own resolver", {{"dnsAuto", true}}, {"lan"}, "cn", "https 8.8.8.8"},
      {"auto with split: the local suffixes leave the domestic upstream",
       {{"dnsAuto", true}, {"dnsSplit", true}},
       {"lan", "cn", "cn"},
       "foreign",
       "https 8.8.8.8"},
      {"DoH on: its address answers foreign names",
       {{"dnsDoh", "HTTPS://dns.example/q"}, {"dnsForeign", "tls://1.0.0.1"}},
       {},
       "cn",
       "https dns.example"},
      {"DoH off: the chosen upstream as written", {{"dnsDoh", ""}, {"dnsForeign", "tls://1.0.0.1"}}, {}, "cn", "tls 1.0.0.1"},
      {"DoH with another scheme is off", {{"dnsDoh", "tls://9.9.9.9"}}, {}, "cn", "https 8.8.8.8"},
      {"leak: proxied names never reach the plain domestic upstream", {{"dnsLeak", true}}, {}, "foreign", "https 8.8.8.8"},
      {"leak: a plain chosen upstream gives way to the encrypted default",
       {{"dnsLeak", true}, {"dnsForeign", "8.8.4.4"}},
       {},
       "foreign",
       "https 8.8.8.8"},
      {"no leak: a plain chosen upstream stays", {{"dnsForeign", "8.8.4.4"}}, {}, "cn", "udp 8.8.4.4"},
      {"pollution: a domestic answer counts only when it is a normal address",
       {{"dnsPollution", true}, {"dnsSplit", true}},
       {"cn+ip", "cn", "cn"},
       "foreign",
       "https 8.8.8.8"},
      {"pollution without split: any abnormal answer goes to the encrypted upstream",
       {{"dnsPollution", true}},
       {"cn+ip"},
       "foreign",
       "https 8.8.8.8"},
      {"overseas pollution: the backup upstream answers",
       {{"dnsProfile", "overseas"}, {"dnsPollution", true}},
       {"cf-doh+ip"},
       "google-doh",
       "https 1.1.1.1"},
      {"overseas auto and DoH", {{"dnsProfile", "overseas"}, {"dnsAuto", true}, {"dnsDoh", "https://dns.example/q"}},
       {"lan"}, "cf-doh", "https dns.example"},
      {"overseas leak with a plain choice", {{"dnsProfile", "overseas"}, {"dnsLeak", true}, {"dnsForeign", "1.0.0.1"}},
       {}, "cf-doh", "https 1.1.1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json dns = section(c.settings);
    EXPECT_EQ(rule_servers(dns), c.rules) << dns.dump();
    EXPECT_EQ(dns["final"], c.final_server);
    const bool overseas = c.settings.value("dnsProfile", "") == "overseas";
    const json* foreign = server(dns, overseas ? "cf-doh" : "foreign");
    ASSERT_TRUE(foreign);
    EXPECT_EQ((*foreign)["type"].get<std::string>() + " " + (*foreign)["server"].get<std::string>(), c.foreign);
    EXPECT_EQ(server(dns, "lan") != nullptr, c.settings.value("dnsAuto", false));
  }
}

TEST(DnsSwitches, TheLocalResolverAndTheNormalAddresses) {
  // The system's resolvers of the default interface; with the system DNS pointed at the kernel, DHCP's.
  EXPECT_EQ((*server(section({{"dnsAuto", true}}), "lan")).dump(), R"({"tag":"lan","type":"local"})");
  EXPECT_EQ((*server(section({{"dnsAuto", true}, {"dnsHijack", true}}), "lan")).dump(), R"({"tag":"lan","type":"dhcp"})");
  EXPECT_EQ(section({{"dnsAuto", true}})["rules"][0]["domain_suffix"],
            json::parse(R"([".local",".home",".lan",".internal",".localhost"])"));

  // The answers a public name may have: everything but unspecified, private, loopback, link-local
  // and multicast/reserved IPv4, and IPv6 global unicast.
  const json normal = section({{"dnsPollution", true}})["rules"][0]["ip_cidr"];
  ASSERT_TRUE(normal.is_array());
  EXPECT_EQ(normal.front(), "1.0.0.0/8");
  EXPECT_EQ(normal.back(), "2000::/3");
  auto holds = [&](std::uint32_t a) {
    for (const auto& p : normal) {
      const std::string t = p;
      if (t.find(':') != std::string::npos) continue;
      unsigned b[4], bits;
      std::sscanf(t.c_str(), "%u.%u.%u.%u/%u", &b[0], &b[1], &b[2], &b[3], &bits);
      const std::uint32_t base = (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
      const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
      if ((a & mask) == base) return true;
    }
    return false;
  };
  struct Address {
    std::uint32_t a;
    bool normal;
  };
  const Address addresses[] = {{0x00000000, false}, {0x0A010203, false}, {0x7F000001, false}, {0xA9FE0101, false},
                               {0xAC1F0001, false}, {0xC0A80101, false}, {0xE0000001, false}, {0xFFFFFFFF, false},
                               {0x08080808, true},  {0xDF050505, true},  {0xAC0F0001, true},  {0xAC200001, true},
                               {0xC0A70101, true},  {0x01000001, true},  {0xDFFFFFFF, true},  {0x0B000000, true}};
  for (const Address& x : addresses) EXPECT_EQ(holds(x.a), x.normal) << std::hex << x.a;
}

// The whole configuration with every switch on, in both profiles, as the kernel reads it.
TEST(DnsSwitches, TheKernelTakesTheFile) {
  for (const char* profile : {"cn", "overseas"}) {
    for (bool hijack : {false, true}) {
      SCOPED_TRACE(std::string(profile) + (hijack ? " hijack" : ""));
      const json settings = {{"dnsProfile", profile}, {"dnsAuto", true},  {"dnsDoh", "https://dns.example/dns-query"},
                             {"dnsPollution", true},  {"dnsLeak", true},  {"dnsSplit", true},
                             {"dnsFakeIp", true},     {"dnsHijack", hijack}};
      ConfigInputs in = test::inputs(settings, {test::make_node("hk", "HK 01")});
      auto out = generate(in);
      const json config = *out.config;
      const json& dns = config["dns"];
      ASSERT_TRUE(server(dns, "lan")) << dns.dump();
      EXPECT_EQ(test::kernel_check(config), "");
    }
  }
}

}  // namespace
}  // namespace zephlin::config
