// The real executable's "--install-core-daemon" and "--uninstall-core-daemon", run as root with the
// system folders they write bound to folders of the test's own (a private mount namespace), so what
// they install is read back and nothing of the machine changes. systemctl is a recording double on
// PATH: this machine runs no systemd.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {
namespace fs = std::filesystem;

// Serves as both user and group id of the data folder, to match the unit's User=nobody.
constexpr unsigned kNobody = 65534;

// The defaults describe a missing path. A uid of 0 is also root's, so exists has to be checked
// before the owner means anything.
struct Stat {
  bool exists = false;
  unsigned mode = 0;
  uid_t uid = 0;
};
// Uses lstat, so a symbolic link is reported as itself and a dangling one still exists. The mask
// drops the file type but keeps the setuid, setgid and sticky bits: 0100755 becomes 0755, while a
// setuid file gives 04755.
Stat stat_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, static_cast<unsigned>(st.st_mode & 07777), st.st_uid};
}

class DaemonInstall : public ::testing::Test {
 protected:
  // A machine that cannot run this skips the test instead of failing it. The three system folders
  // must exist already, because a bind mount needs a target.
  void SetUp() override {
    if (auto why = netns_unavailable()) GTEST_SKIP() << "install test not run: " << *why;
    for (const char* target : {"/etc/systemd/system", "/etc/polkit-1/rules.d", "/usr/local/lib"})
      if (!fs::is_directory(target)) GTEST_SKIP() << "install test not run: " << target << " is not a folder here";
    // The pid keeps the names of concurrent runs apart, cut to five digits at most: pid 1234567
    // gives "zl34567i".
    ns = std::make_unique<NetNs>("zl" + std::to_string(getpid() % 100000) + "i");
    if (!ns->ok()) GTEST_SKIP() << "cannot make a namespace: " << ns->error();
    for (const auto& d : {units, rules, lib, bin, app / "vendor" / "sing-box", data}) fs::create_directories(d);
    fs::copy_file(ZEPHLIN_BINARY_DIR "/zephlin", app / "zephlin");
    fs::copy_file(ZEPHLIN_KERNEL_PATH, app / "vendor" / "sing-box" / "zephlin-core");
    // The data folder belongs to the user the unit runs as.
    ASSERT_EQ(chown(data.c_str(), kNobody, kNobody), 0);
    // Appends its arguments to the log, one call per line, and answers "show" by whether the unit
    // file exists. It runs inside the namespace, so the path it looks at is the bound units
    // folder.
    write_file(bin / "systemctl",
               "#!/bin/sh\n"
               "echo \"$*\" >> " + (dir / "systemctl.log").string() + "\n"
               "case \"$1\" in show) [ -f /etc/systemd/system/ZephlinCoreDaemon.service ] && echo loaded || echo not-found;; esac\n"
               "exit 0\n");
    // Without the execute bit the search along PATH would pass over the double and go on to a real
    // systemctl.
    chmod((bin / "systemctl").c_str(), 0755);
  }

  // Runs the program in the role with the bound folders; its exit code.
  int run(const std::string& role) {
    const char* path = std::getenv("PATH");
    // The double's folder comes first on PATH, ahead of any systemctl of the machine. Each bind
    // pair names the test's folder and then the system folder it covers.
    int pid = ns->spawn({(app / "zephlin").string(), role, "--data-dir", data.string()},
                        {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}},
                        {{units.string(), "/etc/systemd/system"},
                         {rules.string(), "/etc/polkit-1/rules.d"},
                         {lib.string(), "/usr/local/lib"}});
    // No exit code is negative, so -1 stands for a program that did not start or was ended by a
    // signal.
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir;
  // These paths are built from dir, which therefore has to be declared before them.
  fs::path units = dir / "units", rules = dir / "rules", lib = dir / "lib", bin = dir / "bin";
  fs::path app = dir / "app", data = dir / "data";
  std::unique_ptr<NetNs> ns;
};

TEST_F(DaemonInstall, InstallsRootOwnedCopiesAUnitAndARuleAndUninstallTakesThemAway) {
  ASSERT_EQ(run("--install-core-daemon"), 0) << read_file(dir / "systemctl.log");
  // Read from outside the namespace, so the paths are those of the bound folder; the unit itself
  // names /usr/local/lib.
  const fs::path copy = lib / "zephlin" / "zephlin", kernel = lib / "zephlin" / "vendor" / "sing-box" / "zephlin-core";
  // The unit runs copies only root can change, never the files of the user's folder.
  for (const auto& p : {copy, kernel, lib / "zephlin", lib / "zephlin" / "vendor" / "sing-box"}) {
    // The folders are checked along with the files: someone who can write to a folder can replace
    // a file in it, whoever owns that file.
    auto s = stat_of(p);
    EXPECT_TRUE(s.exists) << p;
    EXPECT_EQ(s.uid, 0u) << p;
    EXPECT_EQ(s.mode, 0755u) << p;
  }
  EXPECT_EQ(read_file(copy), read_file(app / "zephlin"));
  EXPECT_EQ(read_file(kernel), read_file(app / "vendor" / "sing-box" / "zephlin-core"));

  const std::string unit = read_file(units / "ZephlinCoreDaemon.service");
  const std::string caps = "CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE";
  // Each line is searched with its newline, so a longer value such as "User=nobody2" does not
  // match; the order of the lines is left open.
  for (const std::string& line : {std::string("User=nobody"),
                                  "ExecStart=\"/usr/local/lib/zephlin/zephlin\" --core-daemon --data-dir \"" +
                                      data.string() + "\"",
                                  "AmbientCapabilities=" + caps, "CapabilityBoundingSet=" + caps,
                                  std::string("NoNewPrivileges=yes"), std::string("ProtectSystem=strict"),
                                  std::string("ProtectHome=read-only"), "ReadWritePaths=\"" + data.string() + "\"",
                                  std::string("PrivateTmp=yes"), std::string("DevicePolicy=closed"),
                                  std::string("DeviceAllow=/dev/net/tun rw"),
                                  std::string("RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK")})
    EXPECT_NE(unit.find(line + "\n"), std::string::npos) << line << " missing from\n" << unit;
  EXPECT_EQ(stat_of(units / "ZephlinCoreDaemon.service").mode, 0644u);

  const std::string rule = read_file(rules / "50-zephlin-core-daemon.rules");
  EXPECT_NE(rule.find("subject.user !== \"nobody\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("\"ZephlinCoreDaemon.service\""), std::string::npos) << rule;
  EXPECT_EQ(rule.find("manage-unit-files\" && verb === \"disable"), std::string::npos) << "the user cannot change it";
  // Left disabled: registered, not enabled.
  const std::string calls = read_file(dir / "systemctl.log");
  EXPECT_NE(calls.find("daemon-reload"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("enable ZephlinCoreDaemon.service"), std::string::npos) << calls;

  ASSERT_EQ(run("--uninstall-core-daemon"), 0) << read_file(dir / "systemctl.log");
  // Because of lstat, even a dangling link in one of these places would count as left behind.
  for (const auto& p : {units / "ZephlinCoreDaemon.service", rules / "50-zephlin-core-daemon.rules", copy, kernel,
                        lib / "zephlin"})
    EXPECT_FALSE(stat_of(p).exists) << p << " was left behind";
  // The log is read again, since calls was taken before the uninstall added its lines.
  EXPECT_NE(read_file(dir / "systemctl.log").find("disable --now ZephlinCoreDaemon.service"), std::string::npos);
}

}  // namespace
}  // namespace zephlin::test
