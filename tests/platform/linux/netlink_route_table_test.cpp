// The rtnetlink route table inside namespaces of the test's own: the default route's interface, and
// the removal of the rules a killed kernel's TUN inbound leaves, next to rules that are not its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/route_table.hpp"
#include "support/netns.hpp"

namespace zephlin::test {
namespace {

class NetlinkRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns_unavailable()) GTEST_SKIP() << "route table test not run: " << *why;
    ns = std::make_unique<NetNs>("zr" + std::to_string(getpid() % 100000));
    if (!ns->ok()) GTEST_SKIP() << "cannot make a network namespace: " << ns->error();
  }
  void ip(const std::vector<std::string>& args) { ASSERT_TRUE(ns->ip(args)) << ns->error(); }
  // An interface with carrier: one end of a veth pair whose other end stays in the namespace too.
  void link(const std::string& name) {
    ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
    ip({"link", "set", name + "p", "up"});
    ip({"link", "set", name, "up"});
  }
  std::optional<std::string> default_interface() {
    std::optional<std::string> out;
    ns->run_inside([&] { out = platform::make_netlink_route_table()->default_interface(); });
    return out;
  }
  std::string rules() {
    std::string out;
    run_command({"ip", "-n", ns->name(), "rule", "show"}, &out);
    return out;
  }
  std::unique_ptr<NetNs> ns;
};

TEST_F(NetlinkRoutes, TheDefaultInterfaceIsTheMainTablesNotATunTables) {
  EXPECT_EQ(default_interface(), std::nullopt) << "no default route yet";
  link("zd0");
  link("zd1");
  ip({"-6", "addr", "add", "fd52::1/64", "dev", "zd1", "nodad"});
  ip({"-6", "route", "add", "default", "via", "fd52::2", "dev", "zd1"});
  EXPECT_EQ(default_interface(), "zd1") << "only an IPv6 default route";
  ip({"addr", "add", "10.252.0.1/24", "dev", "zd0"});
  ip({"route", "add", "default", "via", "10.252.0.2", "dev", "zd0"});
  ip({"addr", "add", "172.19.0.1/30", "dev", "zd1"});
  ip({"route", "add", "default", "dev", "zd1", "table", "2022"});
  EXPECT_EQ(default_interface(), "zd0");
}

TEST_F(NetlinkRoutes, RemovingTunRulesTakesTheInboundsRulesOnly) {
  ip({"rule", "add", "pref", "9000", "to", "172.19.0.0/30", "lookup", "2022"});
  ip({"rule", "add", "pref", "9001", "goto", "9010"});
  ip({"rule", "add", "pref", "9002", "not", "dport", "53", "lookup", "main", "suppress_prefixlength", "0"});
  ip({"rule", "add", "pref", "9003", "lookup", "2022", "suppress_prefixlength", "0"});
  ip({"rule", "add", "pref", "9010", "nop"});
  ip({"-6", "rule", "add", "pref", "9002", "not", "dport", "53", "lookup", "main", "suppress_prefixlength", "0"});
  // Not the inbound's: another table, the main table without its DNS exception, outside the band.
  ip({"rule", "add", "pref", "9004", "lookup", "100"});
  ip({"rule", "add", "pref", "9005", "lookup", "main", "suppress_prefixlength", "0"});
  ip({"rule", "add", "pref", "100", "lookup", "2022"});
  int removed = 0;
  ns->run_inside([&] { removed = platform::make_netlink_route_table()->remove_tun_rules(); });
  EXPECT_EQ(removed, 6);
  const std::string left = rules();
  for (const char* gone : {"9000:", "9001:", "9002:", "9003:", "9010:"})
    EXPECT_EQ(left.find(gone), std::string::npos) << gone << " stayed:\n" << left;
  for (const char* kept : {"9004:", "9005:", "100:"})
    EXPECT_NE(left.find(kept), std::string::npos) << kept << " went:\n" << left;
  std::string v6;
  run_command({"ip", "-n", ns->name(), "-6", "rule", "show"}, &v6);
  EXPECT_EQ(v6.find("9002:"), std::string::npos) << v6;
}

}  // namespace
}  // namespace zephlin::test
