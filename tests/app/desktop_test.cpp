// The desktop program against a fake shell and tray: start-up order, the exit gate, the close
// behaviour, window re-creation, the page's calls and the second launch.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "app/assets.hpp"
#include "app/daemon_roles.hpp"
#include "app/desktop.hpp"
#include "app/shell_commands.hpp"
#include "app/roles.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "support/fake_autostart.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_system.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::app {
namespace {

using test::FakeShell;
using test::FakeTray;
using Json = nlohmann::json;

std::vector<std::string> V(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(Roles, SelectionIsExactAndOrdered) {
  struct Case {
    std::vector<std::string> args;
    Role role;
  };
  const Case cases[] = {
      {V({"zephlin"}), Role::desktop},
      {V({"zephlin", "--install-core-daemon", "--core-daemon"}), Role::core_daemon},
      {V({"zephlin", "--uninstall-core-daemon", "--install-core-daemon"}), Role::install_core_daemon},
      {V({"zephlin", "--uninstall-core-daemon"}), Role::uninstall_core_daemon},
      {V({"zephlin", "--Core-Daemon"}), Role::desktop},
      {V({"zephlin", "--core-daemon=1"}), Role::desktop},
      {V({"zephlin", "--core"}), Role::desktop},
      {V({"--core-daemon"}), Role::core_daemon},  // the program path counts too
  };
  for (const auto& c : cases) EXPECT_EQ(select_role(c.args), c.role) << ::testing::PrintToString(c.args);
}

TEST(Roles, DataDirFromArgs) {
  const std::string def = data_dir_from_args(V({"z"})).string();
  struct Case {
    std::vector<std::string> args;
    std::string dir;
  };
  const Case cases[] = {
      {V({"z", "--core-daemon", "--data-dir", "rel/dir"}), "rel/dir"},
      {V({"z", "--data-dir", "/a", "--data-dir", "/b"}), "/a"},
      {V({"z", "--core-daemon", "--data-dir"}), def},
      {V({"z", "--data-dir=/a"}), def},
  };
  for (const auto& c : cases) EXPECT_EQ(data_dir_from_args(c.args).string(), c.dir);
}

TEST(ExitGate, RefusesOnlyCodelessExitsBeforeQuitting) {
  struct Case {
    std::optional<int> code;
    bool quitting;
    bool allowed;
  };
  const Case cases[] = {{std::nullopt, false, false}, {std::nullopt, true, true}, {0, false, true}, {0, true, true}};
  for (const auto& c : cases) {
    QUITTING = c.quitting;
    EXPECT_EQ(on_run_event(c.code), c.allowed);
  }
  QUITTING = false;
}

std::span<const AssetEntry> no_assets() { return {}; }

struct DesktopFixture : ::testing::Test {
  test::TempDir dir;
  FakeShell shell;
  FakeTray tray;
  std::shared_ptr<test::FakeAutostart> autostart = std::make_shared<test::FakeAutostart>();
  AssetServer assets{no_assets()};
  std::unique_ptr<Desktop> desktop;
  std::shared_ptr<test::FakeSystemProxy> proxy = std::make_shared<test::FakeSystemProxy>();
  std::shared_ptr<test::FakeDnsSwitch> dns = std::make_shared<test::FakeDnsSwitch>();
  std::shared_ptr<test::FakeDaemon> daemon = std::make_shared<test::FakeDaemon>();

  void SetUp() override { QUITTING = false; }
  void TearDown() override {
    shell.drain();
    desktop.reset();
    QUITTING = false;
  }

  void write_settings(const Json& j) {
    std::filesystem::create_directories(dir.path());
    std::ofstream(dir.path() / "settings.json") << j.dump();
  }

  // Builds the program and runs its loop once: the window "main" exists hidden, then the setup hook.
  void start(std::vector<std::string> args = V({"zephlin"})) {
    DesktopServices s;
    s.shell = &shell;
    s.tray = &tray;
    s.icon = platform::RgbaImage{1, 1, {10, 20, 30, 128}};
    s.args = std::move(args);
    s.run_blocking = [](std::function<void()> job) { job(); };
    s.run_command = [](std::function<void()> job) { job(); };
    AppServices a = test::test_services(dir.path());
    a.autostart = autostart;
    a.kernel_path = dir.path() / "no-kernel";
    a.proxy = proxy;
    a.dns = dns;
    a.daemon = daemon;
    desktop = std::make_unique<Desktop>(std::move(s), std::move(a), assets);
    desktop->open_start_window();
    shell.post([this] { desktop->setup_app(); });
    shell.run(on_run_event);
  }

  void set(const Json& patch) { ASSERT_TRUE(desktop->state()->settings_store->update_json(patch).ok()); }

  bool emitted(const std::string& needle) {
    auto it = shell.windows.find("main");
    std::vector<std::string> all = shell.scripts_of_gone_windows;
    if (it != shell.windows.end()) all.insert(all.end(), it->second.scripts.begin(), it->second.scripts.end());
    for (const auto& s : all)
      if (s.find(needle) != std::string::npos) return true;
    return false;
  }
};

TEST_F(DesktopFixture, AKernelRunningInTheDaemonAtStartConnectsTheProgram) {
  auto fake = std::make_shared<test::FakeDaemon>();
  fake->status = kernel_manager::Daemon::Status{true, 31};
  daemon = fake;
  start();
  shell.drain();
  EXPECT_EQ(desktop->state()->connection_state(), ConnectionState::connected);
  EXPECT_TRUE(emitted(R"(window.__zephlinHost.emit("zephlin://connection",{"connected":true}))"));
  EXPECT_EQ(desktop->state()->kernel->process_status().pid, 31u);
}

TEST_F(DesktopFixture, SetupShowsTheWindowBuildsTheTrayAndFollowsAutostart) {
  write_settings({{"autoStart", true}});
  start();
  auto ops = shell.take_ops();
  std::vector<std::string> want = {"create main", "handler main", "show main", "set_focus main"};
  EXPECT_EQ(ops, want);
  EXPECT_TRUE(tray.created);
  EXPECT_EQ(tray.spec.tooltip, "Zephlin");
  ASSERT_TRUE(tray.spec.icon);
  // Disconnected: the grey copy.
  EXPECT_EQ(tray.spec.icon->rgba, (std::vector<std::uint8_t>{18, 18, 18, 128}));
  EXPECT_TRUE(autostart->enabled);
}

TEST_F(DesktopFixture, AKernelRunningInTheDaemonIsTakenOverAtStart) {
  daemon->status = kernel_manager::Daemon::Status{true, 77};
  start();
  EXPECT_EQ(desktop->state()->connection_state(), ConnectionState::connected);
  EXPECT_TRUE(emitted(R"(emit("zephlin://connection",{"connected":true}))"));
  // The tray was built after the take-over: it shows the coloured icon.
  ASSERT_TRUE(tray.spec.icon);
  EXPECT_EQ(tray.spec.icon->rgba, (std::vector<std::uint8_t>{10, 20, 30, 128}));
  // Neither the system proxy nor DNS is touched.
  EXPECT_TRUE(proxy->calls().empty());
  EXPECT_TRUE(dns->calls().empty());
}

TEST_F(DesktopFixture, MinimizedMakesNoWindowUntilItIsShownAndTheRestRuns) {
  write_settings({{"autoStart", "true"}});
  autostart->enabled = true;
  start(V({"zephlin", "--minimized"}));
  // No window, so no web process, until the tray or a second launch shows it.
  EXPECT_TRUE(shell.take_ops().empty());
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_TRUE(tray.created);
  EXPECT_FALSE(autostart->enabled);  // the text "true" is not a wish
  desktop->on_second_instance();
  shell.drain();
  std::vector<std::string> want = {"create main", "handler main", "show main", "set_focus main"};
  EXPECT_EQ(shell.take_ops(), want);
}

TEST_F(DesktopFixture, AFailedTrayLeavesTheProgramRunning) {
  tray.fail_create = "no watcher";
  start();
  EXPECT_FALSE(tray.created);
  EXPECT_TRUE(shell.windows["main"].visible);
}

TEST_F(DesktopFixture, AutoConnectRunsOnlyWhenBothSettingsAndANodeAreThere) {
  write_settings({{"autoConnect", true}, {"wasConnected", true}});
  start();
  // No nodes: no connect, so no log entry.
  EXPECT_TRUE(desktop->state()->kernel->log_snapshot().empty());
}

TEST_F(DesktopFixture, AFailedAutoConnectLeavesOneWarning) {
  write_settings({{"autoConnect", true}, {"wasConnected", true}});
  std::ofstream(dir.path() / "nodes.json")
      << R"([{"id":"n1","name":"a","type":"socks","server":"127.0.0.1","port":1}])";
  start();
  int warnings = 0;
  for (const auto& e : desktop->state()->kernel->log_snapshot())
    if (e.level == "warn" && e.message.rfind("自动连接失败: ", 0) == 0) ++warnings;
  EXPECT_EQ(warnings, 1);
}

TEST_F(DesktopFixture, CloseActionTable) {
  struct Case {
    Json close_action;  // null: absent
    Json free_memory;   // null: absent
    const char* outcome;
  };
  const Case cases[] = {
      {nullptr, nullptr, "ask"},        {Json(3), nullptr, "ask"},      {Json::object(), nullptr, "ask"},
      {"ask", nullptr, "ask"},          {"tray", nullptr, "destroyed"}, {"Quit", nullptr, "destroyed"},
      {"", "no", "destroyed"},          {"tray", false, "hidden"},      {"tray", true, "destroyed"},
      {"quit", nullptr, "quit"},
  };
  for (const auto& c : cases) {
    shell.windows.clear();
    shell.scripts_of_gone_windows.clear();
    shell.exited.reset();
    QUITTING = false;
    if (!desktop) start();
    (void)shell.create_window(main_window_spec());
    (void)shell.show("main");
    Json patch = {{"closeAction", c.close_action}, {"trayFreeMemory", c.free_memory}};
    set(patch);
    // A close of the system goes through the same decision as the page's close button.
    desktop->window_close();
    shell.drain();
    std::string got;
    if (emitted("zephlin://close-request")) got = "ask";
    else if (shell.exited) got = "quit";
    else if (!shell.has_window("main")) got = "destroyed";
    else if (!shell.windows["main"].visible) got = "hidden";
    EXPECT_EQ(got, c.outcome) << c.close_action.dump() << " " << c.free_memory.dump();
    if (got == "destroyed") {
      EXPECT_EQ(shell.exited, std::nullopt) << "the gate keeps the program in the tray";
    }
  }
}

TEST_F(DesktopFixture, TheSystemCloseIsPreventedAndAsks) {
  start();
  shell.system_close("main");
  shell.drain();
  EXPECT_TRUE(shell.has_window("main"));
  EXPECT_TRUE(emitted("window.__zephlinHost.emit(\"zephlin://close-request\",null)"));
}

TEST_F(DesktopFixture, CloseDecisionRemembersOnlyWhenAsked) {
  start();
  desktop->window_close_decision("ask", true);
  shell.drain();
  EXPECT_EQ(desktop->state()->settings_store->get()["closeAction"], "ask");
  EXPECT_FALSE(shell.has_window("main"));  // "ask" as a decision goes to the tray
  desktop->show_main_window();
  desktop->window_close_decision("tray", false);
  shell.drain();
  EXPECT_EQ(desktop->state()->settings_store->get()["closeAction"], "ask");
  desktop->show_main_window();
  desktop->window_close_decision("quit", true);
  shell.drain();
  EXPECT_EQ(shell.exited, 0);
  EXPECT_EQ(desktop->state()->settings_store->get()["closeAction"], "quit");
}

TEST_F(DesktopFixture, ADestroyedWindowIsBuiltAgainWithItsHandler) {
  start();
  set({{"closeAction", "tray"}});
  desktop->window_close();
  shell.drain();
  ASSERT_FALSE(shell.has_window("main"));
  shell.take_ops();
  desktop->window_minimize();  // nothing to act on
  desktop->window_toggle_maximize();
  shell.drain();
  EXPECT_TRUE(shell.take_ops().empty());
  std::vector<std::string> want = {"create main", "handler main", "show main", "set_focus main"};
  // From the tray, and from a second launch (as the README says).
  desktop->show_main_window();
  EXPECT_EQ(shell.take_ops(), want);
  desktop->window_close();
  shell.drain();
  ASSERT_FALSE(shell.has_window("main"));
  shell.take_ops();
  desktop->on_second_instance();
  shell.drain();
  EXPECT_EQ(shell.take_ops(), want);
  EXPECT_EQ(shell.windows["main"].spec.width, 1280);
  EXPECT_EQ(shell.windows["main"].spec.height, 820);
  EXPECT_FALSE(shell.windows["main"].spec.decorations);
  set({{"closeAction", "ask"}});
  shell.system_close("main");
  shell.drain();
  EXPECT_TRUE(emitted("zephlin://close-request"));
}

TEST_F(DesktopFixture, ToggleMaximizeAndSecondLaunch) {
  start();
  desktop->window_toggle_maximize();
  shell.drain();
  EXPECT_TRUE(shell.windows["main"].maximized);
  desktop->window_toggle_maximize();
  shell.drain();
  EXPECT_FALSE(shell.windows["main"].maximized);
  (void)shell.minimize("main");
  (void)shell.hide("main");
  shell.take_ops();
  desktop->on_second_instance();
  std::vector<std::string> want = {"unminimize main", "show main", "set_focus main"};
  EXPECT_EQ(shell.take_ops(), want);
}

TEST_F(DesktopFixture, QuitRestoresOnlyWhatTheProgramChangedAndExitsWithZero) {
  start();
  desktop->quit_app();
  shell.drain();
  EXPECT_TRUE(QUITTING.load());
  EXPECT_EQ(shell.exited, 0);
  for (const auto& c : proxy->calls()) EXPECT_EQ(c.rfind("restore", 0), std::string::npos) << c;
  EXPECT_TRUE(dns->calls().empty());
}

TEST_F(DesktopFixture, QuitPutsBackTheProxyAndDnsItFound) {
  write_settings({{"dnsService", "eth0"}});
  dns->set_servers("eth0", {"192.0.2.53"});
  start();
  auto& sys = *desktop->state()->connection->system;
  ASSERT_TRUE(sys.apply_system_proxy("127.0.0.1", 7890).ok());
  ASSERT_TRUE(sys.configure_dns("172.19.0.2", "eth0").ok());
  desktop->quit_app();
  shell.drain();
  EXPECT_EQ(shell.exited, 0);
  EXPECT_EQ(proxy->current(), (Json{{"mode", "'none'"}, {"ignore-hosts", "['localhost']"}}));
  EXPECT_EQ(dns->servers()["eth0"], std::vector<std::string>{"192.0.2.53"});
}

TEST_F(DesktopFixture, FactoryResetPutsBackOnlyWhatTheProgramChanged) {
  write_settings({{"dnsService", "eth0"}});
  dns->set_servers("eth0", {"192.0.2.53"});
  start();
  auto reset = [&] {
    std::string answer;
    desktop->invoke("factory_reset", Json::object(), [&](std::string a) { answer = std::move(a); });
    shell.drain();
    return answer;
  };
  EXPECT_NE(reset().find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(dns->calls().empty());
  for (const auto& c : proxy->calls()) EXPECT_EQ(c.rfind("restore", 0), std::string::npos) << c;
  ASSERT_TRUE(desktop->state()->settings_store->update_json({{"dnsService", "eth0"}}).ok());
  auto& sys = *desktop->state()->connection->system;
  ASSERT_TRUE(sys.apply_system_proxy("127.0.0.1", 7890).ok());
  ASSERT_TRUE(sys.configure_dns("172.19.0.2", "eth0").ok());
  EXPECT_NE(reset().find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(proxy->current(), (Json{{"mode", "'none'"}, {"ignore-hosts", "['localhost']"}}));
  EXPECT_EQ(dns->servers()["eth0"], std::vector<std::string>{"192.0.2.53"});
}

TEST_F(DesktopFixture, PageCallsAreAdmittedOnlyFromTheProgramsOrigin) {
  start();
  auto& scripts = shell.windows["main"].scripts;
  scripts.clear();
  shell.on_message({"main", "https://evil.example/index.html", R"({"id":1,"cmd":"get_state","args":{}})"});
  shell.drain();
  EXPECT_TRUE(scripts.empty());
  shell.on_message({"main", "zephlin://app.evil/index.html", R"({"id":1,"cmd":"get_state","args":{}})"});
  shell.drain();
  EXPECT_TRUE(scripts.empty());
  shell.on_message({"main", "zephlin://app/index.html", R"({"id":7,"cmd":"get_state","args":{}})"});
  shell.drain();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].rfind("window.__zephlinHost.resolve(7,{\"ok\":{", 0), 0u) << scripts[0];
  shell.on_message({"main", "zephlin://app/", R"({"id":8,"cmd":"no_such","args":{}})"});
  shell.drain();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1], "window.__zephlinHost.resolve(8,{\"err\":\"Command no_such not found\"})");
  shell.on_message({"main", "zephlin://app/", R"({"id":9,"cmd":"plugin:window|start_dragging"})"});
  shell.drain();
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[2], "window.__zephlinHost.resolve(9,{\"err\":\"Command plugin:window|start_dragging not allowed by ACL\"})");

  // The two event commands are window "main"'s; every other plugin command, and those from any other
  // window, are refused.
  struct Case {
    const char* window;
    const char* call;
    const char* answer;
  };
  const Case cases[] = {
      {"main", R"({"id":10,"cmd":"plugin:event|listen","args":{"event":"zephlin://connection","handler":3}})", R"({"ok":1})"},
      {"main", R"({"id":11,"cmd":"plugin:event|unlisten","args":{"event":"zephlin://connection","eventId":1}})", R"({"ok":null})"},
      {"captcha", R"({"id":12,"cmd":"plugin:event|listen","args":{"event":"zephlin://connection","handler":4}})",
       R"({"err":"Command plugin:event|listen not allowed by ACL"})"},
      {"main", R"({"id":13,"cmd":"plugin:window|close"})", R"({"err":"Command plugin:window|close not allowed by ACL"})"},
      {"main", R"({"id":14,"cmd":"plugin:autostart|is_enabled"})",
       R"({"err":"Command plugin:autostart|is_enabled not allowed by ACL"})"},
      // The window's permitted queries and its one toggle run; the toggle maximizes the window.
      {"main", R"({"id":15,"cmd":"plugin:window|is_maximized"})", R"({"ok":false})"},
      {"main", R"({"id":16,"cmd":"plugin:window|internal_toggle_maximize"})", R"({"ok":null})"},
      {"main", R"({"id":17,"cmd":"plugin:window|is_maximized"})", R"({"ok":true})"},
      {"main", R"({"id":18,"cmd":"plugin:window|is_decorated"})", R"({"ok":false})"},
      {"main", R"({"id":19,"cmd":"plugin:window|title"})", R"({"ok":"Zephlin"})"},
      {"captcha", R"({"id":20,"cmd":"plugin:window|is_maximized"})", R"({"err":"Command plugin:window|is_maximized not allowed by ACL"})"},
      {"main", R"({"id":21,"cmd":"plugin:app|version"})", R"({"ok":"1.0.8"})"},
      {"main", R"({"id":22,"cmd":"plugin:path|join","args":{"paths":["/a","b","../c"]}})", R"({"ok":"/a/c"})"},
      // Permitted, but the tray is the program's own: the page is told so, nothing changes.
      {"main", R"({"id":23,"cmd":"plugin:tray|set_title","args":{"title":"x"}})", R"({"err":"托盘由程序自身维护，页面不能改动"})"},
      {"main", R"({"id":24,"cmd":"plugin:window|set_title","args":{"title":"x"}})", R"({"err":"Command plugin:window|set_title not allowed by ACL"})"},
  };
  shell.windows["captcha"];  // a second window, as the captcha window is
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto& seen = shell.windows[c.window].scripts;
    seen.clear();
    shell.on_message({c.window, "zephlin://app/", c.call});
    shell.drain();
    ASSERT_EQ(seen.size(), 1u);
    const std::string id = util::Json::parse(c.call)["id"].dump();
    EXPECT_EQ(seen[0], "window.__zephlinHost.resolve(" + id + "," + c.answer + ")");
  }
  EXPECT_TRUE(shell.windows["main"].maximized);
  EXPECT_EQ(permitted_shell_keys().size(), 92u);
}

TEST_F(DesktopFixture, TrayRoutesItsItemsAndFollowsConnectionEvents) {
  start();
  set({{"closeAction", "tray"}});
  desktop->window_close();
  shell.drain();
  desktop->on_tray_menu_event("tray_more::7");
  EXPECT_TRUE(shell.has_window("main"));
  desktop->window_close();
  shell.drain();
  desktop->on_tray_icon_event(platform::TrayIconEvent::double_click);
  EXPECT_FALSE(shell.has_window("main"));
  desktop->on_tray_icon_event(platform::TrayIconEvent::left_up);
  EXPECT_TRUE(shell.has_window("main"));
  int before = tray.menu_sets;
  desktop->emit("zephlin://connection", util::OJson{{"connected", false}});
  shell.drain();
  EXPECT_EQ(tray.menu_sets, before + 1);
  desktop->on_tray_menu_event("quit");
  shell.drain();
  EXPECT_EQ(shell.exited, 0);
}

}  // namespace
}  // namespace zephlin::app
