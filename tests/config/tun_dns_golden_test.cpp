// TUN and DNS settings through a whole generation: the inbounds, the DNS hijack and plain-DNS rules in
// their order, the DNS servers each upstream form gives; every document run through the kernel's check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "config/config_fixture.hpp"
#include "config/kernel_check.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"

namespace zephlin::config {
namespace {
using nlohmann::json;

struct Generated {
  json doc;
  std::vector<std::string> warnings;
};
Generated generated(const json& settings, bool elevated) {
  auto in = test::inputs(settings, {test::make_node("a", "A")});
  in.machine.elevated = elevated;
  auto out = generate(in);
  return {*out.config, out.warnings};
}

std::vector<std::string> inbound_tags(const json& doc) {
  std::vector<std::string> t;
  for (const auto& i : doc["inbounds"]) t.push_back(i["tag"]);
  return t;
}
// Each rule as compact JSON without its group label.
std::vector<std::string> rules_of(const json& doc) {
  std::vector<std::string> out;
  for (json r : doc["route"]["rules"]) {
    r.erase("source");
    out.push_back(r.dump());
  }
  return out;
}
bool has_warning(const std::vector<std::string>& w, const char* part) {
  for (const auto& x : w)
    if (x.find(part) != std::string::npos) return true;
  return false;
}

TEST(TunTable, HijackAheadOfEveryRule) {
  const std::string tun_hijack = R"({"action":"hijack-dns","inbound":["tun-in"],"port":[53]})";
  const std::string sniff = R"({"action":"sniff","sniffer":["tls","http","quic","dns"]})";
  const std::string reject_udp = R"({"action":"reject","inbound":["mixed-in","tun-in"],"network":"udp","port":53})";
  const std::string reject_tcp = R"({"action":"reject","inbound":["mixed-in","tun-in"],"network":"tcp","port":53})";
  struct Case {
    const char* name;
    json settings;
    bool elevated;
    std::vector<std::string> inbounds;
    std::vector<std::string> rules;
    const char* warning = nullptr;
  };
  const Case cases[] = {
      {"tun", {{"tun", true}}, true, {"mixed-in", "tun-in"}, {tun_hijack, sniff}},
      {"tun with plain DNS blocked: the hijack still comes first", {{"tun", true}, {"dnsBlockPlain", true}}, true,
       {"mixed-in", "tun-in"}, {tun_hijack, sniff, reject_udp, reject_tcp}},
      {"tun with dnsHijack: no second listener", {{"tun", true}, {"dnsHijack", true}}, true, {"mixed-in", "tun-in"},
       {tun_hijack, sniff}},
      {"tun without privilege", {{"tun", true}}, false, {"mixed-in"}, {sniff}, "TUN"},
      {"tun without sniffing", {{"tun", true}, {"sniffEnabled", false}, {"ipv6", true}}, true, {"mixed-in", "tun-in"},
       {tun_hijack}},
      {"dns listener without tun", {{"dnsHijack", true}}, true, {"mixed-in", "dns-in"},
       {R"({"action":"hijack-dns","inbound":["dns-in"]})", sniff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = generated(c.settings, c.elevated);
    EXPECT_EQ(inbound_tags(g.doc), c.inbounds);
    EXPECT_EQ(rules_of(g.doc), c.rules);
    if (c.warning) {
      EXPECT_TRUE(has_warning(g.warnings, c.warning)) << json(g.warnings).dump();
    }
    EXPECT_EQ(test::kernel_check(g.doc), "");
  }
}

TEST(TunTable, FakeIpOnlyWhereTrafficReachesTheKernel) {
  auto fakeip_server = [](const json& doc) {
    for (const auto& s : doc["dns"]["servers"])
      if (s["type"] == "fakeip") return true;
    return false;
  };
  auto listener = generated({{"dnsHijack", true}, {"dnsFakeIp", true}}, true);
  EXPECT_FALSE(fakeip_server(listener.doc));
  EXPECT_FALSE(listener.doc["dns"].contains("rules"));
  EXPECT_TRUE(has_warning(listener.warnings, "Fake-IP"));
  EXPECT_EQ(test::kernel_check(listener.doc), "");

  auto tun = generated({{"tun", true}, {"dnsFakeIp", true}}, true);
  EXPECT_TRUE(fakeip_server(tun.doc));
  EXPECT_EQ(test::kernel_check(tun.doc), "");
  // Without privilege no listener is opened, and the proxy's own users may keep fake addresses.
  auto unprivileged = generated({{"dnsHijack", true}, {"dnsFakeIp", true}}, false);
  EXPECT_TRUE(fakeip_server(unprivileged.doc));
}

TEST(DnsForms, EveryUpstreamFormRunsInTheKernel) {
  for (const char* address : {"tls://1.1.1.1", "tls://dns.example:8853", "quic://dns.example", "https://doh.example/q",
                              "h3://1.1.1.1/dns-query", "tcp://9.9.9.9", "udp://9.9.9.9:5353", "dns.example",
                              "[2001:4860:4860::8888]:53"}) {
    SCOPED_TRACE(address);
    for (const char* key : {"dnsForeign", "dnsCn"}) {
      auto g = generated({{key, address}, {"dnsSplit", true}, {"dnsFakeIp", true}}, false);
      EXPECT_EQ(test::kernel_check(g.doc), "") << key;
    }
    auto overseas = generated({{"dnsProfile", "overseas"}, {"dnsForeign", address}}, false);
    EXPECT_EQ(test::kernel_check(overseas.doc), "") << "overseas";
  }
}


// Under TUN every question reaches the kernel: none may leave beside the node. Each server a rule or
// the final choice names goes through the proxy unless it answers locally or is a domestic one of the
// CN profile; the local suffixes are answered "no such name"; the nodes' own names stay direct.
TEST(TunDns, NoQuestionLeavesBesideTheNode) {
  const json base = {{"tun", true}, {"dnsProfile", "overseas"}, {"dnsAuto", true}, {"dnsFakeIp", true}};
  const json changes[] = {
      json::object(),
      {{"dnsPollution", true}},
      {{"dnsFakeIp", false}},
      {{"dnsProfile", "cn"}, {"dnsLeak", true}},
  };
  for (const auto& change : changes) {
    json settings = base;
    settings.update(change);
    auto g = generated(settings, true);
    const json& dns = g.doc["dns"];
    std::map<std::string, json> servers;
    for (const auto& sv : dns["servers"]) servers[sv["tag"]] = sv;
    auto inside = [&](const std::string& tag) {
      const json& sv = servers.at(tag);
      const std::string type = sv.value("type", "");
      return sv.contains("detour") || type == "fakeip" || tag == "cn";
    };
    EXPECT_TRUE(inside(dns["final"])) << settings.dump() << " final " << dns["final"];
    bool local_refused = false;
    for (const auto& r : dns.value("rules", json::array())) {
      if (r.contains("server")) {
        EXPECT_TRUE(inside(r["server"])) << settings.dump() << " " << r.dump();
      }
      if (r.contains("domain_suffix") && r.value("action", "") == "predefined") local_refused = r.value("rcode", "") == "NXDOMAIN";
    }
    EXPECT_TRUE(local_refused) << settings.dump() << " " << dns.dump();
    const std::string resolver = g.doc["route"]["default_domain_resolver"]["server"];
    EXPECT_FALSE(servers.at(resolver).contains("detour")) << "a node's name is not asked through the node";
    EXPECT_EQ(g.doc["route"]["default_mark"], 0x7a6c) << "the kernel's own sockets carry the hold's mark";
    EXPECT_EQ(test::kernel_check(g.doc), "") << settings.dump();
  }
  json off = base;
  off["tun"] = false;
  auto plain = generated(off, true);
  EXPECT_FALSE(plain.doc["route"].contains("default_mark"));
  EXPECT_EQ(plain.doc["dns"]["final"], "cf-doh") << "without TUN the section is as the profile makes it";
}

}  // namespace
}  // namespace zephlin::config
