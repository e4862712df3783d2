// The /proc process table and the checks on names handed to outside programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <unistd.h>

#include "platform/dns_switch.hpp"
#include "platform/linux/proc_table.hpp"
#include "platform/paths.hpp"
#include "platform/process_runner.hpp"
#include "platform/linux/posix_process_runner.hpp"

namespace zephlin::platform {
namespace {

TEST(ProcTable, ListsUsWithOurPathAndUidAndSignalsAChild) {
  ProcTable t;
  auto all = t.list();
  auto me = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.pid == getpid(); });
  // An ASSERT, since the lines below dereference the iterator.
  ASSERT_NE(me, all.end());
  EXPECT_EQ(me->uid, getuid());
  EXPECT_EQ(me->exe, own_executable()->string());
  EXPECT_EQ(t.own_uid(), getuid());

  PosixProcessRunner runner;
  auto child = runner.spawn({"sleep", "30"}, {});
  ASSERT_TRUE(child.ok());
  int pid = (*child)->pid();
  EXPECT_TRUE(t.alive(pid));
  ASSERT_TRUE(t.signal(pid, SIGKILL).ok());
  (void)(*child)->wait(std::chrono::seconds(5));
  // A killed child stays in /proc as a zombie until its parent waits for it, so the wait() above
  // has to come first.
  EXPECT_FALSE(t.alive(pid)) << "reaped";
  // To kill(), -1 means every process the caller may signal, so such a pid must be refused before
  // it gets that far.
  EXPECT_FALSE(t.signal(-1, SIGKILL).ok()) << "never a process group";
}

TEST(ProcTable, ListsOnlyTheImagesAsked) {
  ProcTable t;
  const std::string me = own_executable()->string();
  std::size_t asked = 0;
  auto ours = t.list_images([&](const std::string& exe) {
    ++asked;
    return exe == me;
  });
  auto mine = std::find_if(ours.begin(), ours.end(), [](const auto& e) { return e.pid == getpid(); });
  ASSERT_NE(mine, ours.end());
  EXPECT_EQ(mine->uid, getuid());
  EXPECT_FALSE(mine->name.empty());
  for (const auto& e : ours) EXPECT_EQ(e.exe, me);
  // Each entry returned must have passed the filter, so there are at least as many calls as
  // results.
  EXPECT_GE(asked, ours.size());
  EXPECT_TRUE(t.list_images([](const std::string&) { return false; }).empty());
}

TEST(DefaultRoute, TheUpDefaultRouteOfLowestMetric) {
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  auto row = [](const char* iface, const char* dest, const char* flags, const char* metric, const char* mask) {
    return std::string(iface) + "\t" + dest + "\t0101A8C0\t" + flags + "\t0\t0\t" + metric + "\t" + mask + "\t0\t0\t0\n";
  };
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Flag bit 1 means up and bit 2 gateway, so 0003 is a usable gateway route. Metric 100 beats 600
  // although its row comes second, and tun0 loses despite metric 0 because 0002 lacks the up bit.
  // A route with a non-zero destination is no default, so that table gives no interface, as do a
  // bare header and empty text.
  const Case cases[] = {
      {head + row("enp3s0", "0001A8C0", "0001", "100", "00FFFFFF") + row("enp3s0", "00000000", "0003", "100", "00000000"),
       "enp3s0"},
      {head + row("wlp2s0", "00000000", "0003", "600", "00000000") + row("enp3s0", "00000000", "0003", "100", "00000000"),
       "enp3s0"},
      {head + row("tun0", "00000000", "0002", "0", "00000000") + row("eth0", "00000000", "0003", "50", "00000000"), "eth0"},
      {head + row("eth0", "0001A8C0", "0001", "0", "00FFFFFF"), std::nullopt},
      {head, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(default_route_interface(c.text), c.want) << c.text;
}

// Our own tree, as the list sees it: us and our children (a grandchild too), and no one else.
TEST(ProcTable, TreeHoldsUsAndWhatWeStartedAndNothingElse) {
  ProcTable t;
  PosixProcessRunner runner;
  // The "&" and "wait" keep the shell alive as the parent of sleep. With a plain "sleep 30" some
  // shells replace themselves with the command, and there would be no grandchild to find.
  auto child = runner.spawn({"sh", "-c", "sleep 30 & wait"}, {});
  ASSERT_TRUE(child.ok());
  const int pid = (*child)->pid();
  std::vector<ProcessEntry> tree;
  // Three entries are expected: this process, the shell and its sleep. Up to 50 tries 20 ms apart
  // give the shell about a second.
  for (int i = 0; i < 50 && tree.size() < 3; ++i) {  // until the shell has started its sleep
    tree = t.tree(getpid());
    if (tree.size() < 3) usleep(20000);
  }
  auto has = [&](int p) { return std::any_of(tree.begin(), tree.end(), [&](const auto& e) { return e.pid == p; }); };
  EXPECT_TRUE(has(getpid()));
  EXPECT_TRUE(has(pid));
  const auto grandchild = std::find_if(tree.begin(), tree.end(), [&](const auto& e) { return e.ppid == pid; });
  ASSERT_NE(grandchild, tree.end());
  EXPECT_EQ(grandchild->name, "sleep");
  // The list agrees on every process of the tree, and the tree leaves out the rest of the list.
  const auto all = t.list();
  for (const auto& e : tree) {
    auto same = std::find_if(all.begin(), all.end(), [&](const auto& x) { return x.pid == e.pid; });
    ASSERT_NE(same, all.end());
    EXPECT_EQ(same->ppid, e.ppid);
    EXPECT_EQ(same->exe, e.exe);
  }
  EXPECT_FALSE(has(getppid()));
  // Killing the sleep ends the shell's wait, so the shell exits by itself and can be reaped.
  // Killing the shell instead would leave the sleep running as an orphan.
  ASSERT_TRUE(t.signal(grandchild->pid, SIGKILL).ok());
  (void)(*child)->wait(std::chrono::seconds(5));
}

TEST(InterfaceName, ShapeBeforeItReachesAProgram) {
  for (const char* ok : {"eth0", "wlp2s0", "Wi-Fi", "br.100", "a_b"}) EXPECT_TRUE(valid_interface_name(ok)) << ok;
  // A leading dash would be read as an option by the program called. The 16 digits are one too
  // many, since Linux allows 15 characters and a terminating null.
  for (const char* bad : {"", "-x", "a b", "a/b", "1234567890123456", "a;b"}) EXPECT_FALSE(valid_interface_name(bad)) << bad;
}

}  // namespace
}  // namespace zephlin::platform
