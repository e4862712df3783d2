#include "core/nodes/connect_input/node_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/nodes/connect_input/node_config_record.hpp"
#include "core/nodes/node_store/proxy_node_record.hpp"
#include "util/rec.hpp"

namespace zephlin::connect_input {
namespace {

using util::Json;

// "=" + the record as its members would be written (declared order), or the error text.
template <class T>
std::string shown(const util::Result<T>& r) {
  if (!r.ok()) return r.error();
  return "=" + util::dump_compact(util::rec::write(*r));
}

const std::string kFive = R"("id":"a","name":"b","type":"vless","server":"h","port":443)";
std::string obj(const std::string& more = "") { return "{" + kFive + more + "}"; }
std::string five(const std::string& more = "") { return "={" + kFive + more + "}"; }

TEST(NodeConfigReading, ObjectAndArrayForms) {
  struct Case {
    std::string value;
    std::string result;
  };
  std::string nineteen = R"(["a","b","vless","h",443)";
  for (int i = 5; i < 19; ++i) nineteen += ",null";
  nineteen += "]";
  const std::vector<Case> cases = {
      {obj(), five()},
      {R"(["a","b","vless","h",443])", five()},
      {R"({"id":"a","name":"b","type":"vless","port":443})", "missing field `server`"},
      {R"({"id":7,"name":"b","type":"vless","server":"h"})", "invalid type: integer `7`, expected a string"},
      {R"({})", "missing field `id`"},
      {R"({"id":"a"})", "missing field `name`"},
      {R"({"id":"a","name":"b","type":"vless","server":"h","port":0})",
       R"(={"id":"a","name":"b","type":"vless","server":"h","port":0})"},
      {R"({"id":"a","name":"b","type":"vless","server":"h","port":65535})",
       R"(={"id":"a","name":"b","type":"vless","server":"h","port":65535})"},
      {R"({"id":"a","name":"b","type":"vless","server":"h","port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"id":"a","name":"b","type":"vless","server":"h","port":443.0})",
       "invalid type: floating point `443.0`, expected u16"},
      {R"({"id":"a","name":"b","type":"vless","server":"h","port":"443"})", "invalid type: string \"443\", expected u16"},
      {R"({"id":"a","name":"b","type":"vless","server":"h","port":null})", "invalid type: null, expected u16"},
      {R"({"id":null,"name":"b","type":"vless","server":"h","port":1})", "invalid type: null, expected a string"},
      // Members a stored node has and this record has not are skipped, like any other name.
      {obj(R"(,"tls":true,"region":"香港","importId":"sub_1","raw":{},"Name":"x")"), five()},
      {obj(R"(,"uuid":"","sni":null,"path":"/p")"), five(R"(,"uuid":"","path":"/p")")},
      {obj(R"(,"flow":1)"), "invalid type: integer `1`, expected a string"},
      // The connect input's reality block needs its key and short id.
      {obj(R"(,"reality":{"publicKey":"k"})"), "missing field `shortId`"},
      {obj(R"(,"reality":{})"), "missing field `publicKey`"},
      {obj(R"(,"reality":{"publicKey":"k","shortId":null})"), "invalid type: null, expected a string"},
      {obj(R"(,"reality":{"publicKey":"k","shortId":"s"})"), five(R"(,"reality":{"publicKey":"k","shortId":"s"})")},
      {obj(R"(,"reality":["k","s"])"), five(R"(,"reality":{"publicKey":"k","shortId":"s"})")},
      {obj(R"(,"reality":["k","s",null])"), five(R"(,"reality":{"publicKey":"k","shortId":"s"})")},
      {obj(R"(,"reality":["k","s","/"])"), five(R"(,"reality":{"publicKey":"k","shortId":"s","spiderX":"/"})")},
      {obj(R"(,"reality":["k"])"), "invalid length 1, expected struct RealityConfig with 3 elements"},
      {obj(R"(,"reality":[])"), "invalid length 0, expected struct RealityConfig with 3 elements"},
      {obj(R"(,"reality":["k","s","x","y"])"), "invalid length 4, expected fewer elements in array"},
      {obj(R"(,"reality":null)"), five()},
      {obj(R"(,"reality":"k")"), "invalid type: string \"k\", expected struct RealityConfig"},
      // The hysteria block is the node record's.
      {obj(R"(,"hysteria":[10,null,"salamander"])"), five(R"(,"hysteria":{"upMbps":10,"obfs":"salamander"})")},
      {obj(R"(,"hysteria":{"downMbps":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {obj(R"(,"hysteria":5)"), "invalid type: integer `5`, expected struct HysteriaConfig"},
      // Pass-through values.
      {obj(R"(,"headers":"x","extra":{})"), five(R"(,"headers":"x","extra":{})")},
      {obj(R"(,"headers":null)"), five()},
      // Array positions follow this record's own order: path at 10, sni at 12.
      {R"(["a","b","vless","h",443,null,null,null,null,null,"/p",null,"sni"])", five(R"(,"path":"/p","sni":"sni")")},
      {R"(["a","b","vless","h"])", "invalid length 4, expected struct NodeConfig with 18 elements"},
      {nineteen, "invalid length 19, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct NodeConfig"},
      {"null", "invalid type: null, expected struct NodeConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(util::rec::read_value<connect_input::NodeConfig>(Json::parse(c.value))), c.result) << c.value;
}

TEST(NodeConfigReading, RealityBlockOnItsOwn) {
  struct Case {
    const char* value;
    const char* result;
  };
  const Case cases[] = {
      {"null", "none"},
      {R"({"publicKey":"k","shortId":"s","other":1})", R"({"publicKey":"k","shortId":"s"})"},
      {R"({"shortId":"s"})", "missing field `publicKey`"},
      {"[1]", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = util::rec::read_value<std::optional<connect_input::RealityConfig>>(Json::parse(c.value));
    std::string got = !r.ok() ? r.error() : !*r ? "none" : util::dump_compact(util::rec::write(**r));
    EXPECT_EQ(got, c.result) << c.value;
  }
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
  for (const auto& c : cases) EXPECT_EQ(shown(util::rec::read_value<connect_input::Settings>(Json::parse(c.value))), c.result) << c.value;
}

TEST(NodeConfigFromNode, CarriesTheSharedMembers) {
  struct Case {
    const char* node;
    const char* config;
  };
  const Case cases[] = {
      {R"({"id":"a","name":"b","type":"vless","server":"h","port":1,"tls":true,"region":"香港","source":"s",
           "sourceType":"t","importId":"sub_1","raw":{"x":1}})",
       R"({"id":"a","name":"b","type":"vless","server":"h","port":1})"},
      {R"({"id":"a","name":"b","type":"vless","server":"h","port":1,"reality":{"spiderX":"/"}})",
       R"({"id":"a","name":"b","type":"vless","server":"h","port":1,"reality":{"publicKey":"","shortId":"","spiderX":"/"}})"},
      {R"({"id":"a","name":"b","type":"vless","server":"h","port":1,"reality":{"publicKey":"k","shortId":"s"}})",
       R"({"id":"a","name":"b","type":"vless","server":"h","port":1,"reality":{"publicKey":"k","shortId":"s"}})"},
      {R"({"id":"a","name":"b","type":"hysteria2","server":"h","port":1,"uuid":"u","password":"p","method":"m",
           "flow":"f","network":"n","sni":"sn","fingerprint":"fp","path":"/","serviceName":"sv","headers":{"H":"v"},
           "hysteria":{"upMbps":5},"extra":[1]})",
       R"({"id":"a","name":"b","type":"hysteria2","server":"h","port":1,"uuid":"u","password":"p","method":"m","flow":"f","network":"n","path":"/","serviceName":"sv","sni":"sn","fingerprint":"fp","headers":{"H":"v"},"hysteria":{"upMbps":5},"extra":[1]})"},
  };
  for (const auto& c : cases) {
    auto n = util::rec::read_value<ProxyNode>(Json::parse(c.node));
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(util::dump_compact(util::rec::write(node_config_from(*n))), c.config);
  }
}

}  // namespace
}  // namespace zephlin::connect_input
