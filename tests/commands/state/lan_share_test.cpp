// LAN sharing never opens a proxy to the network without a login: switching it on makes one (shown
// in the answer), a stored file without one opens nothing, and a guest on the LAN inbound is refused
// the host's loopback addresses before any other rule, as the real kernel's check accepts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "commands/node_commands_fixture.hpp"
#include "control/connection_control/connection_control.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {

using util::Json;

class LanShareTest : public NodeCommandsTest {
 protected:
  LanShareTest() {
    ok("import_nodes", {{"nodes", Json::array({node("n1", "A", "trojan", "a.example", {{"password", "pw"}})})}});
  }
  Json config() { return ok("get_config_raw")["config"]; }
  static Json lan_inbound(const Json& config) {
    for (const auto& in : config["inbounds"])
      if (in["tag"] == "mixed-in-lan") return in;
    return nullptr;
  }
};

TEST_F(LanShareTest, SwitchingItOnMakesALoginAndShowsIt) {
  Json answer = ok("update_settings", {{"patch", {{"lanShare", true}, {"lanShareAuth", false}}}});
  const Json& s = answer["settings"];
  EXPECT_EQ(s["lanShareAuth"], true);
  EXPECT_EQ(s["lanShareUsername"], "zephlin");
  const std::string made = s["lanSharePassword"];
  EXPECT_EQ(made.size(), 16u);
  EXPECT_EQ(ok("get_settings")["lanSharePassword"], made) << "the screen shows it";
  EXPECT_EQ(secrets->entries["settings:lanSharePassword"], made) << "kept in the credential store";
  EXPECT_EQ(lan_inbound(config())["users"], (Json::array({{{"username", "zephlin"}, {"password", made}}})));

  // A password of the user's stays; turning sharing off changes nothing of the login.
  answer = ok("update_settings", {{"patch", {{"lanSharePassword", "mine"}, {"lanShareUsername", "guest"}}}});
  EXPECT_EQ(answer["settings"]["lanSharePassword"], "mine");
  answer = ok("update_settings", {{"patch", {{"lanShare", false}, {"lanShareAuth", false}}}});
  EXPECT_EQ(answer["settings"]["lanShareAuth"], false);
  EXPECT_TRUE(lan_inbound(config()).is_null());
}

// A settings file written elsewhere (by hand, by an older version, a restored copy) may share without
// a login: no LAN inbound is opened then, and the warning says why.
TEST_F(LanShareTest, AStoredShareWithoutALoginOpensNothing) {
  h.reset();
  write_file(dir / "settings.json", Json{{"lanShare", true}, {"lanShareAuth", false}}.dump());
  start();
  const Json c = config();
  EXPECT_TRUE(lan_inbound(c).is_null()) << c["inbounds"].dump();
  for (const auto& in : c["inbounds"]) EXPECT_EQ(in["listen"], "127.0.0.1") << in.dump();
}

TEST_F(LanShareTest, AGuestIsRefusedTheHostsLoopbackBeforeAnyOtherRule) {
  ok("update_settings", {{"patch", {{"lanShare", true}, {"excludeLanMulticast", true}, {"routingMode", "blacklist"}}}});
  const Json c = config();
  ASSERT_FALSE(lan_inbound(c).is_null());
  const Json& rules = c["route"]["rules"];
  // The guest's lookup and its three refusals come before sniffing and every route rule (the direct
  // rule for 127.0.0.0/8 among them).
  std::size_t refusals = 0, lookups = 0, first_other = rules.size();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const bool guest = rules[i]["inbound"] == Json::array({"mixed-in-lan"});
    if (!guest && first_other == rules.size()) first_other = i;
    if (guest) {
      EXPECT_LT(i, first_other) << rules.dump();
      refusals += rules[i]["action"] == "reject";
      lookups += rules[i]["action"] == "resolve";
    }
  }
  EXPECT_EQ(refusals, 3u) << rules.dump();
  EXPECT_EQ(lookups, 1u) << rules.dump();
  EXPECT_NE(rules.dump().find("\"127.0.0.0/8\""), std::string::npos);
  EXPECT_NE(rules.dump().find("\"localhost\""), std::string::npos);

  const std::filesystem::path kernel = ZEPHLIN_KERNEL_PATH;
  platform::PosixProcessRunner runner;
  platform::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto version = runner.run({kernel.string(), "version"}, opts);
  if (!version.ok() || version->stdout.find("sing-box version 1.13") == std::string::npos)
    GTEST_SKIP() << "the real sing-box 1.13 is not at " << kernel << " (copy /work/kernel/sing-box-1.13.8 there)";
  const auto checked = connection_control::kernel_check(st(), c);
  EXPECT_TRUE(checked.ok()) << checked.error();
}

}  // namespace
}  // namespace zephlin::test
