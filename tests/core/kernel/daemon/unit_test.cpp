// The system service through a process runner that starts nothing: what is run, what is written.
#include <gtest/gtest.h>

#include "core/kernel/daemon/unit.hpp"
#include "core/kernel/daemon/daemon_fixture.hpp"
#include "platform/process_runner.hpp"
#include "support/daemon_socket.hpp"

namespace zephlin::daemon {
namespace {
using Argv = std::vector<std::string>;

// Unit reaches the system through UnitServices, and the fakes here are tied together by flags: a
// pkexec that exits 0 sets installed, an enable that exits 0 sets enabled, and a start that exits
// 0 sets daemon_up unless start_brings_daemon is off. Until daemon_up is set the HTTP client
// reports a failed connection. A test sets the flags, calls a Unit method, then reads commands(),
// posts or the files under dir.
struct UnitFixture {
  UnitFixture() {
    std::filesystem::create_directories(data);
    UnitServices s;
    s.runner = runner;
    s.http = http;
    // A plain pointer to a member: sleeper is declared before unit, so it is destroyed after it.
    s.sleeper = &sleeper;
    s.unit_dir = dir / "systemd";
    s.polkit_dir = dir / "polkit";
    s.install_root = dir / "lib" / "zephlin";
    test::write_file(exe, "program");
    test::write_file(exe.parent_path() / "vendor" / "sing-box" / "zephlin-core", "kernel");
    // The same owner for whatever path is asked about. It is read at the call, so a test may
    // change owner after construction.
    s.owner_of = [this](const std::filesystem::path&) { return std::optional<uid_t>(owner); };
    // Uids other than these two have no name, which is how the test with 4321 gets its error.
    s.user_name = [](uid_t uid) -> std::optional<std::string> {
      if (uid == 1000) return "alice";
      if (uid == 0) return "root";
      return std::nullopt;
    };
    // Also read at the call: one test switches between root and the desktop user on the same Unit.
    s.own_uid = [this] { return self; };
    unit = std::make_unique<Unit>(std::move(s));
    // Systemctl answers by its first words; anything else exits 0 with no output.
    runner->set_handler([this](const Argv& argv, const platform::RunOptions&) -> util::Result<platform::ProcessOutput> {
      platform::ProcessOutput o;
      o.exit_code = 0;
      // The load state tells Unit whether the service is installed; it comes from the flag, not
      // from the unit file in dir.
      if (argv.size() > 1 && argv[1] == "show") o.stdout = installed ? "loaded\n" : "not-found\n";
      if (argv.size() > 1 && argv[1] == "is-enabled") {
        o.stdout = enabled ? "enabled\n" : "disabled\n";
        // The exit code goes with the word, as with the real systemctl, where a disabled unit
        // gives a non-zero code.
        o.exit_code = enabled ? 0 : 1;
      }
      // The whole command is searched, because with "--no-ask-password" in second place the verb
      // is not argv[1].
      for (const auto& a : argv)
        if (a == "enable") {
          o.exit_code = enable_exit;
          o.stderr = enable_stderr;
          if (enable_exit == 0) enabled = true;
        }
      for (const auto& a : argv)
        if (a == "start") {
          o.exit_code = start_exit;
          o.stderr = start_stderr;
          // With start_brings_daemon off, systemctl reports success but nothing answers, like a
          // daemon that dies right after its start.
          if (start_exit == 0 && start_brings_daemon) {
            daemon_up = true;
            // A test may have planted the socket and token already; those are kept.
            if (!planted) with_token();  // the daemon's socket and token
          }
        }
      // The installer named after pkexec is not run: no unit, rule or copy is written, only the
      // flag changes.
      if (argv[0] == "pkexec") {
        o.exit_code = pkexec_exit;
        if (pkexec_exit == 0) installed = true;
      }
      return o;
    });
    http->set_handler([this](const platform::HttpRequest& req) {
      platform::HttpResult r;
      if (!daemon_up) {
        r.error = platform::HttpError{platform::HttpErrorKind::connect, "Couldn't connect to server", ""};
        return r;
      }
      r.response.status = 200;
      r.response.body = R"({"ok":true})";
      // Keeps the method and the last part of the path, so a POST to a URL ending in "/stop" is
      // noted as "POST /stop". Requests that found no daemon are not noted.
      posts.push_back(req.method + " " + req.url.substr(req.url.rfind('/')));
      return r;
    });
  }
  // The socket and token of a daemon, whose requests the fake client answers.
  void with_token() { planted = std::make_unique<test::PlantedDaemon>(data, "t"); }
  std::vector<Argv> commands() {
    std::vector<Argv> out;
    for (const auto& c : runner->run_calls()) out.push_back(c.argv);
    return out;
  }
  // Matches the full argument list, so the same verb with and without "--no-ask-password" counts
  // as two different commands.
  bool ran(const Argv& want) {
    for (const auto& c : commands())
      if (c == want) return true;
    return false;
  }

  test::TempDir dir;
  // The space and the apostrophe put the quoting of paths to work in the tests that install.
  std::filesystem::path data = dir / "home" / "data dir's";
  std::filesystem::path exe = dir / "build" / "zephlin";  // in a folder of the user's
  std::shared_ptr<test::FakeProcessRunner> runner = std::make_shared<test::FakeProcessRunner>();
  std::shared_ptr<test::FakeHttpClient> http = std::make_shared<test::FakeHttpClient>();
  test::FakeSleeper sleeper;
  std::unique_ptr<Unit> unit;
  uid_t owner = 1000;
  // By default root acts for a folder that belongs to alice, as the installer does once pkexec has
  // raised it. Tests of the app's side set this to 1000.
  uid_t self = 0;
  bool installed = false, enabled = false, daemon_up = false, start_brings_daemon = true;
  int enable_exit = 0, pkexec_exit = 0, start_exit = 0;
  std::string enable_stderr, start_stderr;
  std::vector<std::string> posts;
  // Null until with_token() runs, by a test's own call or by a successful start.
  std::unique_ptr<test::PlantedDaemon> planted;
};

TEST(DaemonUnit, TheUnitRunsTheDaemonAsTheUserWithOnlyTheNetworkCapabilities) {
  auto t = unit_text("/opt/z/zephlin", "/home/alice/it's 100% \"x\"", "alice");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_NE(t->find("User=alice\n"), std::string::npos);
  // systemd reads "%" as the start of a specifier and a double quote as the end of the argument,
  // so the folder it's 100% "x" is written as it's 100%% \"x\". The apostrophe and the spaces
  // stand as they are inside the double quotes.
  EXPECT_NE(t->find("ExecStart=\"/opt/z/zephlin\" --core-daemon --data-dir \"/home/alice/it's 100%% \\\"x\\\"\"\n"),
            std::string::npos)
      << *t;
  // The ambient set hands these three to a process that is not root; the bounding set in the next
  // check keeps it from gaining others.
  EXPECT_NE(t->find("AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE\n"), std::string::npos);
  EXPECT_NE(t->find("CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE\n"), std::string::npos);
  EXPECT_NE(t->find("NoNewPrivileges=yes\n"), std::string::npos);
  // Sandboxed: it writes its data folder only, reaches /dev/net/tun but no other real device.
  for (const char* line : {"ProtectSystem=strict\n", "ProtectHome=read-only\n",
                           "ReadWritePaths=\"/home/alice/it's 100%% \\\"x\\\"\"\n", "PrivateTmp=yes\n",
                           "DevicePolicy=closed\n", "DeviceAllow=/dev/net/tun rw\n",
                           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"})
    EXPECT_NE(t->find(line), std::string::npos) << line << " missing from\n" << *t;
  EXPECT_EQ(t->find("PrivateDevices=yes"), std::string::npos) << "it would hide /dev/net/tun";
  // A "$" is doubled where systemd expands variables (ExecStart), not in a path setting.
  auto dollar = unit_text("/opt/z/zephlin", "/home/a/$HOME", "alice");
  ASSERT_TRUE(dollar.ok());
  EXPECT_NE(dollar->find("--data-dir \"/home/a/$$HOME\"\n"), std::string::npos) << *dollar;
  EXPECT_NE(dollar->find("ReadWritePaths=\"/home/a/$HOME\"\n"), std::string::npos) << *dollar;
  // A newline would end the setting and let the rest of the path be read as a line of its own, so
  // the text is refused, not escaped.
  EXPECT_FALSE(unit_text("/opt/z/zephlin", "/home/a\nb", "alice").ok());
  EXPECT_FALSE(unit_text("zephlin", "/home/a", "alice").ok()) << "a relative executable";
  EXPECT_FALSE(unit_text("/opt/z/zephlin", "/home/a", "al\"ice").ok());
  auto rule = polkit_rule_text("alice");
  EXPECT_NE(rule.find("subject.user !== \"alice\""), std::string::npos);
  EXPECT_NE(rule.find("action.lookup(\"unit\") !== \"ZephlinCoreDaemon.service\""), std::string::npos);
  // find gives the first match, so equal positions mean that the first manage-unit-files condition
  // goes straight on to the enable verb. If another condition came first, the second search would
  // land further on.
  EXPECT_EQ(rule.find("manage-unit-files\" &&"), rule.find("manage-unit-files\" && verb === \"enable\"")) << "enable only";
}

TEST(DaemonUnit, InstallAsRootWritesTheUnitForTheFoldersOwnerAndLeavesItDisabled) {
  UnitFixture f;
  // True as the last argument leaves the unit disabled, so daemon-reload is the one command run;
  // the install with false below also enables it.
  auto installed = f.unit->install(f.exe, f.data, true);
  ASSERT_TRUE(installed.ok()) << installed.error();
  auto text = test::read_file(f.dir / "systemd" / "ZephlinCoreDaemon.service");
  // The name comes from the owner of the data folder, uid 1000, and not from the caller, who is
  // root here.
  EXPECT_NE(text.find("User=alice\n"), std::string::npos);
  EXPECT_EQ(test::mode_of(f.dir / "systemd" / "ZephlinCoreDaemon.service"), 0644u);
  EXPECT_NE(test::read_file(f.dir / "polkit" / "50-zephlin-core-daemon.rules").find("\"alice\""), std::string::npos);
  EXPECT_EQ(f.commands(), (std::vector<Argv>{{"systemctl", "daemon-reload"}}));
  EXPECT_FALSE(std::filesystem::exists(f.data / "runtime" / "daemon.token")) << "root would own it";

  // Again with the unit current: only the rule is written again.
  std::filesystem::remove(f.dir / "polkit" / "50-zephlin-core-daemon.rules");
  ASSERT_TRUE(f.unit->install(f.exe, f.data, true).ok());
  // Still the one reload from the first install: an unchanged unit gives systemd nothing to read
  // again.
  EXPECT_EQ(f.commands().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(f.dir / "polkit" / "50-zephlin-core-daemon.rules"));

  UnitFixture g;
  ASSERT_TRUE(g.unit->install(g.exe, g.data, false).ok());
  EXPECT_TRUE(g.ran({"systemctl", "enable", "ZephlinCoreDaemon.service"}));
  UnitFixture h;
  h.owner = 4321;  // no such user
  EXPECT_EQ(h.unit->install(h.exe, h.data, true).error(), "无法解析当前用户");
}

TEST(DaemonUnit, TheUnitRunsCopiesInTheInstallRootNotTheUsersFiles) {
  UnitFixture f;
  ASSERT_TRUE(f.unit->install(f.exe, f.data, true).ok());
  const auto root = f.dir / "lib" / "zephlin";
  const auto text = test::read_file(f.dir / "systemd" / "ZephlinCoreDaemon.service");
  EXPECT_NE(text.find("ExecStart=\"" + (root / "zephlin").string() + "\" --core-daemon"), std::string::npos) << text;
  // The service holds network capabilities, so what it runs must not be a file its user can
  // rewrite.
  EXPECT_EQ(text.find(f.exe.string()), std::string::npos) << "the user's own build is never what the unit runs";
  EXPECT_EQ(test::read_file(root / "zephlin"), "program");
  EXPECT_EQ(test::read_file(root / "vendor" / "sing-box" / "zephlin-core"), "kernel");
  // 0755 on each folder and file lets alice's service enter and run them, while writing is left to
  // the owner.
  for (const auto& p : {root, root / "vendor", root / "vendor" / "sing-box", root / "zephlin", root / "vendor" / "sing-box" / "zephlin-core"})
    EXPECT_EQ(test::mode_of(p), 0755u) << p;
  f.self = 1000;  // unit_current asks as the desktop user
  EXPECT_TRUE(f.unit->unit_current(f.exe, f.data));
  // The user's program changes: the copy is no longer current, and a new install replaces it.
  test::write_file(f.exe, "program 2");
  // The path is the same as before, so this answer has to come from comparing the contents with
  // the copy.
  EXPECT_FALSE(f.unit->unit_current(f.exe, f.data));
  f.self = 0;
  // The unit's text is the same as last time too; an install that looked at the text alone would
  // leave the old program in place.
  ASSERT_TRUE(f.unit->install(f.exe, f.data, true).ok());
  EXPECT_EQ(test::read_file(root / "zephlin"), "program 2");
  f.self = 1000;
  EXPECT_TRUE(f.unit->unit_current(f.exe, f.data));
  f.self = 0;

  UnitFixture linked;  // an install root planted as a link is not written through
  std::filesystem::create_directories(linked.dir / "lib");
  std::filesystem::create_directories(linked.dir / "elsewhere");
  std::filesystem::create_directory_symlink(linked.dir / "elsewhere", linked.dir / "lib" / "zephlin");
  EXPECT_EQ(linked.unit->install(linked.exe, linked.data, true).error(),
            "安装目录是链接或不属于安装者，拒绝使用: " + (linked.dir / "lib" / "zephlin").string());
  // The refusal comes before the first write: nothing behind the link, and no unit file that would
  // point there.
  EXPECT_TRUE(std::filesystem::is_empty(linked.dir / "elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(linked.dir / "systemd" / "ZephlinCoreDaemon.service"));

  UnitFixture open;  // a parent others may write to would let them swap the folder
  std::filesystem::create_directories(open.dir / "lib");
  ::chmod((open.dir / "lib").c_str(), 0777);
  EXPECT_EQ(open.unit->install(open.exe, open.data, true).error(),
            "安装目录的上级目录可被他人修改，拒绝安装: " + (open.dir / "lib").string());

  UnitFixture no_kernel;
  std::filesystem::remove(no_kernel.exe.parent_path() / "vendor" / "sing-box" / "zephlin-core");
  // The kernel is looked for beside the program, under vendor/sing-box, and the error names that
  // full path.
  EXPECT_EQ(no_kernel.unit->install(no_kernel.exe, no_kernel.data, true).error(),
            "未找到内核: " + (no_kernel.exe.parent_path() / "vendor" / "sing-box" / "zephlin-core").string());
}

TEST(DaemonUnit, InstallFromTheAppRunsTheInstallerThroughPkexecThenStartsAndWaits) {
  UnitFixture f;
  f.self = 1000;
  ASSERT_TRUE(f.unit->install_from_app(f.exe, f.data).ok());
  // pkexec does not keep the caller's working directory by default, so a relative data folder
  // would name another place for the installer. It is passed absolute and normalised.
  auto abs = std::filesystem::absolute(f.data).lexically_normal().string();
  EXPECT_TRUE(f.ran({"pkexec", f.exe.string(), "--install-core-daemon", "--data-dir", abs}));
  // The start must not raise a second prompt after the one pkexec showed.
  EXPECT_TRUE(f.ran({"systemctl", "--no-ask-password", "start", "ZephlinCoreDaemon.service"}));
  EXPECT_EQ(test::mode_of(f.data / "runtime"), 0700u) << "the user's own folder, made before the prompt";

  UnitFixture declined;
  declined.self = 1000;
  // 126 is what pkexec returns when the user dismisses its dialog, so it is reported as cancelled
  // and not as a failed install.
  declined.pkexec_exit = 126;
  EXPECT_EQ(declined.unit->install_from_app(declined.exe, declined.data).error(), "已取消管理员授权");

  UnitFixture silent;
  silent.self = 1000;
  silent.start_brings_daemon = false;
  EXPECT_EQ(silent.unit->install_from_app(silent.exe, silent.data).error(), "内核服务已注册但未能启动，请重试");
  // Start was accepted but no request is answered, so the wait runs to its limit of 50 sleeps
  // before giving up.
  EXPECT_EQ(silent.sleeper.waits().size(), 50u);
}

TEST(DaemonUnit, UninstallAsksTheDaemonToStopAndExitThenRemovesTheFiles) {
  UnitFixture f;
  ASSERT_TRUE(f.unit->install(f.exe, f.data, true).ok());
  // A direct install does not pass through pkexec, which is what sets this flag in the fake, so it
  // is set by hand.
  f.installed = true;
  f.daemon_up = true;
  f.with_token();
  ASSERT_TRUE(f.unit->uninstall(f.data).ok());
  // Guards the two reads below. There may be more entries, since later requests to the still
  // answering daemon are noted as well.
  ASSERT_GE(f.posts.size(), 2u);
  // The kernel is asked to stop before the daemon is asked to exit; the other way round, no one
  // would be left to take the stop.
  EXPECT_EQ(f.posts[0], "POST /stop");
  EXPECT_EQ(f.posts[1], "POST /shutdown");
  // Nothing in the fake clears daemon_up, so the daemon seems to stay for ever. The uninstall goes
  // on after its last wait and still succeeds.
  EXPECT_EQ(f.sleeper.waits().size(), 25u) << "a daemon that does not go is waited for 25 times";
  EXPECT_TRUE(f.ran({"systemctl", "disable", "--now", "ZephlinCoreDaemon.service"}));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "systemd" / "ZephlinCoreDaemon.service"));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "polkit" / "50-zephlin-core-daemon.rules"));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "lib" / "zephlin")) << "the copies go with the unit";

  UnitFixture none;  // nothing installed: only the requests
  ASSERT_TRUE(none.unit->uninstall_from_app(none.exe, none.data).ok());
  // With no unit there is nothing to remove as root, so no administrator prompt may appear.
  for (const auto& c : none.commands()) EXPECT_NE(c[0], "pkexec");
}

// A fresh fixture for each case, roughly in the order the work goes: ask the daemon, look for the
// unit, enable it, start it, wait for an answer. Each case stops one step further or fails in its
// own way.
TEST(DaemonUnit, EnsureRunning) {
  {
    UnitFixture f;  // the daemon answers: no systemctl at all
    f.daemon_up = true;
    f.with_token();
    EXPECT_TRUE(f.unit->ensure_running(f.data).ok());
    EXPECT_TRUE(f.commands().empty());
  }
  {
    UnitFixture f;
    // The flag is off, so "show" answers "not-found".
    EXPECT_EQ(f.unit->ensure_running(f.data).error(), "内核服务未安装");
  }
  {
    UnitFixture f;  // installed disabled: enabled and started without a prompt
    f.installed = true;
    // A socket and token are there while daemon_up is still false: files alone do not count as a
    // running daemon, an answer does.
    f.with_token();
    ASSERT_TRUE(f.unit->ensure_running(f.data).ok());
    EXPECT_TRUE(f.ran({"systemctl", "--no-ask-password", "enable", "ZephlinCoreDaemon.service"}));
    for (const auto& c : f.commands()) EXPECT_NE(c[0], "pkexec");
  }
  {
    UnitFixture f;  // enabling refused, yet the start works: a disabled unit still starts
    f.installed = true;
    f.enable_exit = 1;
    f.with_token();
    EXPECT_TRUE(f.unit->ensure_running(f.data).ok());
  }
  {
    UnitFixture f;  // neither enabled nor started: the reason of the enable, cut to 200 characters
    f.installed = true;
    f.enable_exit = 1;
    // 250 characters and a newline go in; the newline is trimmed and the first 200 characters
    // stay.
    f.enable_stderr = std::string(250, 'x') + "\n";
    f.start_exit = 1;
    EXPECT_EQ(f.unit->ensure_running(f.data).error(),
              "内核服务被禁用且启用失败（" + std::string(200, 'x') + "），请在设置中重新授权");
  }
  {
    UnitFixture f;
    f.installed = true;
    // Neither stream has text here, so the message falls back to the exit code.
    f.enable_exit = 4;
    f.start_exit = 1;
    EXPECT_EQ(f.unit->ensure_running(f.data).error(), "内核服务被禁用且启用失败（exit=Some(4)），请在设置中重新授权");
  }
  {
    UnitFixture f;
    f.installed = true;
    // An enabled unit leaves the start as the only thing to blame, so the message carries its
    // stderr, without the newline.
    f.enabled = true;
    f.start_exit = 5;
    f.start_stderr = "Access denied\n";
    EXPECT_EQ(f.unit->ensure_running(f.data).error(), "内核服务任务启动失败: Access denied");
  }
  {
    UnitFixture f;
    f.installed = true;
    f.enabled = true;
    f.start_brings_daemon = false;
    EXPECT_EQ(f.unit->ensure_running(f.data).error(), "内核服务启动后未响应（任务已触发，守护进程可能闪退）");
  }
}

TEST(DaemonUnit, OutputSummaryCountsCharacters) {
  platform::ProcessOutput o;
  // 304 characters: trimming leaves 300, the cut 200. Cutting first would have spent two of the
  // 200 on spaces.
  o.stderr = "  " + std::string(300, 'a') + "  ";
  EXPECT_EQ(command_output_summary(o).size(), 200u);
  std::string wide;
  for (int i = 0; i < 210; ++i) wide += "界";
  o.stderr = wide;
  // The character takes three bytes in UTF-8, so 200 of the 210 make 600 bytes. A cut at 200 bytes
  // would fall inside the 67th.
  EXPECT_EQ(command_output_summary(o).size(), 600u);
  // The order of choice is stderr, then stdout, then the exit code when both are empty.
  o.stderr = "";
  o.stdout = " out ";
  EXPECT_EQ(command_output_summary(o), "out");
  o.stdout = "";
  o.exit_code = 3;
  EXPECT_EQ(command_output_summary(o), "exit=Some(3)");
}

}  // namespace
}  // namespace zephlin::daemon
