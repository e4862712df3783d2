/*
 * Checks which connections a route rule matches and how a rule describes itself in text. Each rule
 * starts as JSON and goes through the full configuration decoder and compile() before it is used,
 * so a case covers parsing as well as matching. The connection side is a small struct with
 * defaults that is turned into Metadata, and rule sets loaded from fixture files reach the matcher
 * through an in-memory registry. That registry has to be filled before the first match, because
 * rules name their sets by tag and look them up while matching.
 */
#include <gtest/gtest.h>

#include "kernel/config.hpp"
#include "kernel/rule_sets.hpp"
#include "kernel_test_support.hpp"

namespace zephlin::kernel {
namespace {

// Wraps one rule in the smallest configuration that holds it, decodes that, and returns a compiled
// copy of the rule. The outbound tagged "direct" is there because most of the rules below send
// their traffic to that tag.
Rule route_rule(const std::string& text) {
  OJson cfg = {{"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
               {"route", {{"rules", OJson::array({OJson::parse(text)})}}}};
  auto c = decode_config(cfg, "t.json");
  // The message is read only when the check fails, so std::get<LoadError> does not throw on
  // success. After a failure the test goes on, and std::get<Config> on the next line throws.
  EXPECT_TRUE(std::holds_alternative<Config>(c)) << std::get<LoadError>(c).message;
  // The rule is copied out because the decoded configuration ends with this function; compile()
  // then works on the copy that is returned.
  Rule r = std::get<Config>(c).route.rules.at(0).rule;
  auto st = r.compile(false);
  EXPECT_TRUE(st.ok()) << st.error();
  return r;
}

// A case names just the fields it is about, and the defaults decide the rest. The rule for udp and
// port 53 fails on a port 53 connection because network stays "tcp", and the source_ip_cidr rule
// matches because the source stays 127.0.0.1.
struct Conn {
  std::string host;
  std::string ip;
  uint16_t port = 443;
  std::string network = "tcp";
  std::string inbound = "mixed-in";
  std::string source = "127.0.0.1";
  std::string sniffed;
};

Metadata meta(const Conn& c) {
  Metadata m;
  m.domain = c.host;
  // Without an address dest_ip stays unset, which is how a connection known only by name looks to
  // the matcher; the ip_cidr case with host "ten.example" expects no match for it.
  if (!c.ip.empty()) m.dest_ip = IpAddr::parse(c.ip);
  m.dest_port = c.port;
  m.network = c.network;
  m.inbound_tag = c.inbound;
  m.source_ip = IpAddr::parse(c.source);
  m.sniffed_domain = c.sniffed;
  return m;
}

struct Case {
  const char* rule;
  Conn conn;
  bool matches;
};

class Sets : public RuleSetRegistry {
 public:
  // An unknown tag gives nullptr. The pointer leads into the map, so it holds only while that
  // entry stays in place. The tag is copied to a std::string because this map cannot be searched
  // by a string_view.
  const std::vector<Rule>* find(std::string_view tag) const override {
    auto it = sets.find(std::string(tag));
    return it == sets.end() ? nullptr : &it->second;
  }
  std::map<std::string, std::vector<Rule>> sets;
};

// The two fixtures cover both file formats, a binary one and a JSON source. The ASSERTs stop the
// test if either fails to load, since the result is dereferenced right after.
TEST(RouteMatch, MatchersTheProgramGenerates) {
  Sets sets;
  auto binary = load_rule_set_file(testing::fixtures_dir() + "/geosite-cn.srs", "binary");
  ASSERT_TRUE(binary.ok()) << binary.error();
  sets.sets["geosite_cn"] = *binary;
  auto source = load_rule_set_file(testing::fixtures_dir() + "/rs_user.source.json", "source");
  ASSERT_TRUE(source.ok()) << source.error();
  sets.sets["rs_user"] = *source;

  const std::vector<Case> cases = {
      {R"({"domain":["a.example"],"outbound":"direct"})", {.host = "a.example"}, true},
      {R"({"domain":["a.example"],"outbound":"direct"})", {.host = "b.a.example"}, false},
      {R"({"domain_suffix":["example.com"],"outbound":"direct"})", {.host = "www.example.com"}, true},
      {R"({"domain_suffix":["example.com"],"outbound":"direct"})", {.host = "myexample.com"}, false},
      {R"({"domain_suffix":[".example.com"],"outbound":"direct"})", {.host = "example.com"}, false},
      {R"({"domain_keyword":["netflix"],"outbound":"direct"})", {.host = "cdn.netflix.net"}, true},
      {R"({"domain_regex":["^ads[0-9]*\\."],"outbound":"direct"})", {.host = "ads12.example"}, true},
      {R"({"domain_regex":["^ads[0-9]*\\."],"outbound":"direct"})", {.host = "bads.example"}, false},
      {R"({"domain":["Upper.Example"],"outbound":"direct"})", {.host = "upper.example"}, false},
      {R"({"ip_cidr":["10.0.0.0/8","::1/128"],"outbound":"direct"})", {.ip = "10.2.3.4"}, true},
      {R"({"ip_cidr":["10.0.0.0/8","::1/128"],"outbound":"direct"})", {.ip = "::1"}, true},
      {R"({"ip_cidr":["10.0.0.0/8"],"outbound":"direct"})", {.host = "ten.example"}, false},
      {R"({"ip_is_private":true,"outbound":"direct"})", {.ip = "192.168.1.1"}, true},
      {R"({"source_ip_cidr":["127.0.0.0/8"],"outbound":"direct"})", {.host = "x.example"}, true},
      {R"({"port":[80,443],"outbound":"direct"})", {.host = "x", .port = 443}, true},
      {R"({"port":53,"outbound":"direct"})", {.host = "x", .port = 443}, false},
      {R"({"port_range":["1000:2000"],"outbound":"direct"})", {.host = "x", .port = 1500}, true},
      {R"({"network":"udp","port":53,"outbound":"direct"})", {.host = "x", .port = 53}, false},
      {R"({"network":"tcp","port":53,"outbound":"direct"})", {.host = "x", .port = 53}, true},
      {R"({"inbound":["mixed-in"],"port":53,"action":"reject"})", {.host = "x", .port = 53, .inbound = "mixed-in-lan"}, false},
      {R"({"domain":["a.example"],"port":80,"outbound":"direct"})", {.host = "a.example", .port = 443}, false},
      {R"({"domain":["a.example"],"ip_cidr":["1.1.1.1/32"],"outbound":"direct"})", {.ip = "1.1.1.1"}, true},
      {R"({"domain":["a.example"],"invert":true,"outbound":"direct"})", {.host = "b.example"}, true},
      {R"({"process_name":["steam.exe"],"outbound":"direct"})", {.host = "x"}, false},
      {R"({"protocol":["tls"],"outbound":"direct"})", {.host = "x"}, false},
      {R"({"domain":["real.example"],"outbound":"direct"})", {.ip = "1.2.3.4", .sniffed = "real.example"}, true},
      {R"({"type":"logical","mode":"and","rules":[{"domain":["a.example"]},{"port":[443]}],"outbound":"direct"})",
       {.host = "a.example", .port = 443}, true},
      {R"({"type":"logical","mode":"and","rules":[{"domain":["a.example"]},{"port":[443]}],"outbound":"direct"})",
       {.host = "a.example", .port = 80}, false},
      {R"({"type":"logical","mode":"or","rules":[{"domain":["a.example"]},{"port":[443]}],"outbound":"direct"})",
       {.host = "b.example", .port = 443}, true},
      {R"({"type":"logical","mode":"or","rules":[{"domain":["a.example"]},{"port":[443]}],"invert":true,"outbound":"direct"})",
       {.host = "b.example", .port = 443}, false},
      {R"({"rule_set":["geosite_cn"],"outbound":"direct"})", {.host = "www.baidu.example"}, true},
      {R"({"rule_set":["geosite_cn"],"outbound":"direct"})", {.host = "anything.cn"}, true},
      {R"({"rule_set":["geosite_cn"],"outbound":"direct"})", {.host = "cn.example"}, true},
      {R"({"rule_set":["geosite_cn"],"outbound":"direct"})", {.host = "baidu.example"}, false},
      {R"({"rule_set":["rs_user"],"outbound":"direct"})", {.host = "a.tracker.example"}, true},
      {R"({"rule_set":["rs_user"],"outbound":"direct"})", {.ip = "203.0.113.9", .port = 443}, true},
      {R"({"rule_set":["rs_user"],"outbound":"direct"})", {.ip = "203.0.113.9", .port = 80}, false},
      {R"({"rule_set":["geosite_cn","rs_user"],"outbound":"direct"})", {.host = "user.example"}, true},
      {R"({"rule_set":["geosite_cn"],"port":80,"outbound":"direct"})", {.host = "x.cn", .port = 443}, false},
      {R"({"action":"sniff"})", {.host = "x"}, true},
  };
  for (const auto& c : cases) {
    // Cases give a host or an address, so joining the two shows whichever is set.
    SCOPED_TRACE(std::string(c.rule) + " host=" + c.conn.host + c.conn.ip + ":" + std::to_string(c.conn.port));
    EXPECT_EQ(route_rule(c.rule).match(meta(c.conn), &sets), c.matches);
  }
}

// A list of one prints without brackets, two entries print in full, and of four only the first
// three appear, followed by dots. Inversion wraps the whole text in !(...), and the parts of an
// "or" rule are joined by ||.
TEST(RouteMatch, DescriptionsFollowTheKernelsLogForm) {
  struct D {
    const char* rule;
    const char* text;
  } cases[] = {
      {R"({"domain_suffix":["a","b","c","d"],"outbound":"direct"})", "domain_suffix=[a b c...]"},
      {R"({"domain":"x","domain_suffix":["a","b"],"outbound":"direct"})", "domain=x domain_suffix=[a b]"},
      {R"({"network":"udp","port":[53],"outbound":"direct"})", "network=udp port=53"},
      {R"({"inbound":["mixed-in"],"rule_set":["a","b"],"outbound":"direct"})", "inbound=mixed-in rule_set=[a b]"},
      {R"({"port":1,"invert":true,"outbound":"direct"})", "!(port=1)"},
      {R"({"type":"logical","mode":"or","rules":[{"port":1},{"domain":"x"}],"outbound":"direct"})", "port=1 || domain=x"},
  };
  for (auto& c : cases) EXPECT_EQ(route_rule(c.rule).describe(), c.text) << c.rule;
}

}  // namespace
}  // namespace zephlin::kernel
