// The daemon's look at a configuration before its kernel runs it: the services' files, the relays'
// credentials and a TUN inbound that would change the firewall.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/kernel/daemon/config_guard.hpp"

namespace zephlin::daemon {
namespace {
using nlohmann::json;

// Each row goes through daemon_may_run, and an accepted row matters as much as a refused one: the
// services' default paths, files kept in the folder and a TUN without auto_redirect have to stay
// usable.
TEST(DaemonConfiguration, ServicesFilesRelayCredentialsAndTheFirewall) {
  // Relative paths count from base, not from data: "ssm.json" becomes
  // /home/u/data/runtime/ssm.json and stays in, while "../../../x" climbs over runtime, data and u
  // to /home/x.
  const std::filesystem::path data = "/home/u/data", base = "/home/u/data/runtime";
  struct Case {
    const char* what;
    json config;
    std::string refused;  // the start of the refusal; "" when taken
  };
  // A single service in the array, so a refusal has to name services[0].
  const auto service = [](json o) { return json{{"services", json::array({o})}}; };
  const auto tun = [](json extra) {
    json o = {{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}}, {"auto_route", true}};
    // update adds the row's keys or overwrites those above; an empty object leaves the plain TUN,
    // whose auto_route alone is accepted.
    o.update(extra);
    // The TUN stands second, behind a mixed inbound, so a message naming inbounds[1] shows that
    // the index is the entry's real place in the array.
    return json{{"inbounds", json::array({{{"type", "mixed"}, {"tag", "m"}}, o})}};
  };
  const std::vector<Case> cases = {
      {"ssm-api without a cache", service({{"type", "ssm-api"}, {"servers", {{"/", "ss-in"}}}}), ""},
      {"ssm-api cache in the folder", service({{"type", "ssm-api"}, {"cache_path", "ssm.json"}}), ""},
      {"ssm-api cache elsewhere", service({{"type", "ssm-api"}, {"cache_path", "/etc/profile.d/x.sh"}}),
       "配置中的 services[0].cache_path 会写到数据目录之外"},
      {"ssm-api cache climbing out", service({{"type", "ssm-api"}, {"cache_path", "../../../x"}}),
       "配置中的 services[0].cache_path 会写到数据目录之外"},
      {"ccm usages elsewhere",
       service({{"type", "ccm"}, {"credential_path", "claude.json"}, {"usages_path", "/var/tmp/u.json"}}),
       "配置中的 services[0].usages_path 会写到数据目录之外"},
      {"ocm usages elsewhere",
       service({{"type", "ocm"}, {"credential_path", "codex.json"}, {"usages_path", "/root/u.json"}}),
       "配置中的 services[0].usages_path 会写到数据目录之外"},
      {"ccm in the folder", service({{"type", "ccm"}, {"credential_path", "c.json"}, {"usages_path", "u.json"}}), ""},
      {"ocm credentials by the kernel's default (the home folder)", service({{"type", "ocm"}}),
       "配置中的 services[0].credential_path 未指定"},
      {"ccm credentials elsewhere", service({{"type", "ccm"}, {"credential_path", "/home/u/.claude/.credentials.json"}}),
       "配置中的 services[0].credential_path 会写到数据目录之外"},
      {"a service's acme state elsewhere",
       service({{"type", "derp"}, {"tls", {{"enabled", true}, {"acme", {{"data_directory", "/srv/acme"}}}}}}),
       "配置中的 services[0].tls.acme.data_directory 会写到数据目录之外"},
      {"a service's usages not a text", service({{"type", "ocm"}, {"credential_path", "c"}, {"usages_path", 7}}),
       "配置中的 services[0].usages_path 不是文本"},
      {"tun without auto_redirect", tun(json::object()), ""},
      {"tun with auto_redirect off", tun({{"auto_redirect", false}}), ""},
      {"tun with auto_redirect", tun({{"auto_redirect", true}}), "配置中的 inbounds[1].auto_redirect 会改动系统防火墙"},
      {"auto_redirect not a boolean", tun({{"auto_redirect", "yes"}}), "配置中的 inbounds[1].auto_redirect 会改动系统防火墙"},
  };
  for (const auto& c : cases) {
    auto st = daemon_may_run(c.config, data, base);
    if (c.refused.empty()) EXPECT_TRUE(st.ok()) << c.what << ": " << st.error();
    else {
      // Stops the test here, because the next line reads an error that only a refusal has.
      ASSERT_FALSE(st.ok()) << c.what;
      // rfind with position 0 matches at the very start or not at all, so the wording after the
      // prefix, such as the path, stays free.
      EXPECT_EQ(st.error().rfind(c.refused, 0), 0u) << c.what << ": " << st.error();
    }
  }
}

}  // namespace
}  // namespace zephlin::daemon
