// The configuration of a single-node test kernel: its settings as build_config reads them, the node
// record it is made from, and the kernel's own check of the result.
#include "config/node_test_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/kernel_check.hpp"
#include "config/outbound.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "util/rec.hpp"

namespace zephlin::config {
namespace {

using util::Json;
using nlohmann::json;

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string with_key(std::string s) {
  for (auto at = s.find("@KEY@"); at != std::string::npos; at = s.find("@KEY@")) s.replace(at, 5, kKey);
  for (auto at = s.find("@UUID@"); at != std::string::npos; at = s.find("@UUID@")) s.replace(at, 6, kUuid);
  return s;
}

// "=" + the record as its members would be written (declared order), or the error text.
template <class T>
std::string shown(const util::Result<T>& r) {
  if (!r.ok()) return r.error();
  return "=" + util::dump_compact(util::rec::write(*r));
}

TEST(SettingsReading, DefaultsAndRefusals) {
  struct Case {
    const char* value;
    const char* result;
  };
  const char* defaults = R"(={"mixed_port":7890,"clash_port":9090,"log_level":"info","lan_share":false,"tun":false})";
  const Case cases[] = {
      {"{}", defaults},
      {"[]", defaults},
      {R"({"mixedPort":1,"other":null})", defaults},
      {"[1080]", R"(={"mixed_port":1080,"clash_port":9090,"log_level":"info","lan_share":false,"tun":false})"},
      {R"([1080,9091,"debug",true])",
       R"(={"mixed_port":1080,"clash_port":9091,"log_level":"debug","lan_share":true,"tun":false})"},
      {R"({"tun":true,"log_level":""})",
       R"(={"mixed_port":7890,"clash_port":9090,"log_level":"","lan_share":false,"tun":true})"},
      {"[null]", "invalid type: null, expected u16"},
      {R"({"mixed_port":null})", "invalid type: null, expected u16"},
      {R"({"log_level":null})", "invalid type: null, expected a string"},
      {R"([1,2,"x",false,null])", "invalid type: null, expected a boolean"},
      {R"({"clash_port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"lan_share":1})", "invalid type: integer `1`, expected a boolean"},
      {R"([1,2,"x",true,true,1])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(util::rec::read_value<NodeTestSettings>(Json::parse(c.value))), c.result) << c.value;
}

TEST(NodeTestConfig, EmptySettingsStillGiveARunnableKernel) {
  json j = json::parse(with_key(R"({"id":"n1","name":"N","type":"vless","server":"node.example.net","port":443,"uuid":"@UUID@","fingerprint":"chrome","reality":{"publicKey":"@KEY@","shortId":"ab"}})"));
  auto n = util::rec::read_value<ProxyNode>(j);
  ASSERT_TRUE(n.ok()) << n.error();
  auto built = build_node_test_config(*n, NodeTestSettings{0, 0, "", false, false});
  ASSERT_TRUE(built.ok()) << built.error();
  const json& c = built->config;
  EXPECT_EQ(c["inbounds"][0]["listen_port"], 7890);
  EXPECT_EQ(c["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9090");
  EXPECT_EQ(c["log"]["level"], "info");
  EXPECT_TRUE(c["outbounds"][0]["tls"]["enabled"].get<bool>()) << "no sni, still TLS";
  EXPECT_EQ(test::kernel_check(c), "");
}

// The test kernel is made from the node's own members: the members a stored node has beside them
// (its tls flag, its raw source, where it came from) change nothing.
TEST(NodeTestConfig, OnlyTheNodesOwnMembersAreRead) {
  const char* const bases[] = {
      R"({"type":"vless","uuid":"@UUID@","reality":{"publicKey":"@KEY@","shortId":"ab"}})",
      R"({"type":"vmess","uuid":"@UUID@","network":"ws","path":"/ws"})",
      R"({"type":"trojan","password":"pw","sni":"s.example"})",
      R"({"type":"hysteria2","password":"pw","hysteria":{"obfs":"salamander","obfsPassword":"o"}})",
  };
  const json stored = {{"tls", true}, {"source", "https://sub.example/x"}, {"sourceType", "clash"}, {"importId", "imp_1"},
                       {"region", "香港"},
                       {"raw", {{"skip-cert-verify", true}, {"reality-opts", {{"public-key", "other"}}}, {"tls", false}}}};
  for (const char* base : bases) {
    SCOPED_TRACE(base);
    json j = json::parse(with_key(base));
    j.update({{"id", "n1"}, {"name", "N"}, {"server", "node.example.net"}, {"port", 443}});
    json with = j;
    with.update(stored);
    auto bare = util::rec::read_value<ProxyNode>(j);
    auto full = util::rec::read_value<ProxyNode>(with);
    ASSERT_TRUE(bare.ok() && full.ok());
    auto a = outbound::node_to_test_outbound(*bare);
    auto b = outbound::node_to_test_outbound(*full);
    ASSERT_TRUE(a.outbound.has_value());
    EXPECT_EQ(b.outbound, a.outbound);
    EXPECT_EQ(b.warnings, a.warnings);
  }
}

// The node of build_config is the node record: its reality block may lack the key, which the
// kernel's check then refuses by name rather than the reading.
TEST(NodeTestConfig, ARealityBlockWithoutItsKeyIsRefusedByName) {
  auto n = util::rec::read_value<ProxyNode>(json::parse(with_key(
      R"({"id":"n1","name":"R","type":"vless","server":"node.example.net","port":443,"uuid":"@UUID@","reality":{"shortId":"ab"}})")));
  ASSERT_TRUE(n.ok()) << n.error();
  auto built = build_node_test_config(*n, NodeTestSettings{});
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().find("节点「R」"), std::string::npos) << built.error();
  EXPECT_NE(built.error().find("Reality 公钥"), std::string::npos) << built.error();
}

}  // namespace
}  // namespace zephlin::config
