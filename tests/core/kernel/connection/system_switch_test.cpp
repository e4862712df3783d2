// The record of found system values: written before the first change, restored exactly, nothing
// done when nothing was changed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/kernel/connection/system_switch.hpp"
#include "support/fake_system.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::connection {
namespace {

using util::Json;

TEST(ProxyHost, HostNamesAndAddressesOnly) {
  for (const char* ok : {"127.0.0.1", "localhost", "proxy.example", "a-b.c", "::1", "10.0.0.1", "x1"})
    EXPECT_TRUE(valid_proxy_host(ok)) << ok;
  // Dots must separate non-empty labels, and a label may not begin or end with a hyphen, so "a..b"
  // and "a-.b" fail. A bare "::1" passes above, but brackets or a port suffix do not.
  for (const char* bad : {"", "-x", "a b", "a;b", "a..b", "a-.b", ".a", "[::1]", "a/b", "h:80", "é.example"})
    EXPECT_FALSE(valid_proxy_host(bad)) << bad;
}

TEST(SystemSwitchRecord, SurvivesARestartAndIsRestoredOnce) {
  test::TempDir dir;
  auto proxy = std::make_shared<test::FakeSystemProxy>();
  auto dns = std::make_shared<test::FakeDnsSwitch>();
  dns->set_servers("eth0", {"1.1.1.1", "8.8.8.8"});
  // Taken before any change, so the comparison after the restore is with the value first found.
  Json before = proxy->current();
  {
    // The inner scope destroys the first switch while the fakes keep their changed values. The
    // second switch can learn the old values only from what was written under the runtime folder.
    SystemSwitch s(proxy, dns, dir / "runtime");
    EXPECT_FALSE(s.has_record());
    ASSERT_TRUE(s.apply_system_proxy("127.0.0.1", 7890).ok());
    ASSERT_TRUE(s.configure_dns("127.0.0.1", "eth0").ok());
    ASSERT_TRUE(s.configure_dns("127.0.0.1", "eth0").ok()) << "a second change keeps the first record";
  }
  SystemSwitch again(proxy, dns, dir / "runtime");
  EXPECT_TRUE(again.has_record());
  ASSERT_TRUE(again.restore_all().ok());
  EXPECT_EQ(proxy->current(), before);
  EXPECT_EQ(dns->servers()["eth0"], (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_FALSE(again.has_record());
  auto calls = proxy->calls().size();
  ASSERT_TRUE(again.restore_all().ok());
  EXPECT_EQ(proxy->calls().size(), calls) << "nothing recorded, nothing touched";
}

TEST(SystemSwitchRecord, AFailedRestoreKeepsTheRecord) {
  test::TempDir dir;
  auto proxy = std::make_shared<test::FakeSystemProxy>();
  SystemSwitch s(proxy, std::make_shared<test::FakeDnsSwitch>(), dir / "runtime");
  ASSERT_TRUE(s.apply_system_proxy("127.0.0.1", 1).ok());
  // The record is the only copy of the found values, so a failed restore must leave it for another
  // try; the second clear, with the failure lifted, succeeds from that same record and then drops
  // it.
  proxy->fail_restore = "dconf gone";
  EXPECT_EQ(s.clear_system_proxy().error(), "dconf gone");
  EXPECT_TRUE(s.has_record());
  proxy->fail_restore.reset();
  EXPECT_EQ(*s.clear_system_proxy(), kProxyCleared);
  EXPECT_FALSE(s.has_record());
}

}  // namespace
}  // namespace zephlin::connection
