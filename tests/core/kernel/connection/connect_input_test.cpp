// The connect input read from its object and array forms.
#include "core/kernel/connection/connect_input.hpp"
#include "util/rec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zephlin::connection {
namespace {

using util::Json;

// Reduces one read to a single comparable line. A refused read gives its error text; otherwise
// each optional shows its value or "none" and each flag 1 or 0. Port 0 thus prints "port=0" and
// stays distinct from an absent port's "port=none".
std::string shown(const Json& v) {
  auto r = util::rec::read_value<ConnectInput>(v);
  if (!r.ok()) return r.error();
  const auto& c = *r;
  std::string out = "config=" + (c.config ? c.config->get().dump() : std::string("none"));
  out += " host=" + c.proxyHost.value_or("none");
  out += " port=" + (c.proxyPort ? std::to_string(*c.proxyPort) : std::string("none"));
  out += std::string(" sp=") + (c.system_proxy ? "1" : "0") + " dh=" + (c.dnsHijack ? "1" : "0");
  out += " svc=" + c.dnsService.value_or("none");
  return out;
}

TEST(ConnectInputReading, ObjectAndArrayForms) {
  // What a read that fills in nothing gives: absent keys, an empty array and keys the struct does
  // not know all come to this line.
  const std::string none = "config=none host=none port=none sp=0 dh=0 svc=none";
  struct Case {
    Json value;
    std::string result;
  };
  // "systemProxy" leaves the flag at 0 because the key that is read is "system_proxy"; an unknown
  // key is skipped without an error. The array form goes by position: config, host, port, system
  // proxy, DNS hijack, DNS service.
  const std::vector<Case> cases = {
      {Json::object(), none},
      {Json::array(), none},
      {Json{{"systemProxy", true}}, none},
      {Json{{"config", nullptr}, {"proxyHost", nullptr}, {"proxyPort", nullptr}, {"dnsService", nullptr}, {"node", nullptr},
            {"settings", nullptr}},
       none},
      {Json{{"proxyPort", 0}}, "config=none host=none port=0 sp=0 dh=0 svc=none"},
      // The node and the settings are the stores': what an older page sends for them is skipped.
      {Json{{"node", Json::object()}, {"settings", {{"mixed_port", nullptr}}}, {"nodeId", "n"}}, none},
      {Json::array({{{"a", 1}}, "h", 8080, true, true, "eth0"}),
       R"(config={"a":1} host=h port=8080 sp=1 dh=1 svc=eth0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.value), c.result) << c.value.dump();
}

TEST(ConnectInputReading, Refusals) {
  struct Case {
    Json value;
    std::string contains;
  };
  // Null is accepted for the optional fields but not for the two flags. A port must be a whole
  // number in range, so neither 8080.5 nor the text "8080" is converted. The last array is refused
  // for its seventh element, one more than the struct takes.
  const std::vector<Case> cases = {
      {nullptr, "expected struct ConnectInput"},
      {"text", "expected struct ConnectInput"},
      {Json{{"system_proxy", nullptr}}, "invalid type: null"},
      {Json{{"dnsHijack", nullptr}}, "invalid type: null"},
      {Json{{"proxyPort", 70000}}, "70000"},
      {Json{{"proxyPort", -1}}, "-1"},
      {Json{{"proxyPort", 8080.5}}, "invalid type"},
      {Json{{"proxyPort", "8080"}}, "invalid type"},
      {Json::array({nullptr, nullptr, nullptr, false, false, nullptr, 1}), "fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = util::rec::read_value<ConnectInput>(c.value);
    ASSERT_FALSE(r.ok()) << c.value.dump();
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.value.dump() << " -> " << r.error();
  }
}

}  // namespace
}  // namespace zephlin::connection
