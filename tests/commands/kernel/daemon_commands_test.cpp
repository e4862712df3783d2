// The daemon's three commands over a fake daemon, and a TUN connect through it.
#include "commands/connection/connection_fixture.hpp"
#include "commands/kernel/kernel_commands.hpp"
#include "control/connection_control/connection_control.hpp"
#include "core/state/services/app_handle.hpp"
#include "support/fake_daemon.hpp"

namespace zephlin::test {
namespace {

// A window's side of a call: restart_as_admin answers only where there is one.
struct Window final : AppHandle, DesktopControl {
  void emit(std::string_view, const util::OJson&) override {}
  // Returning itself is what makes this handle count as having a desktop; the other methods do
  // nothing, as the tests only need a window to be present.
  DesktopControl* desktop() override { return this; }
  void window_minimize() override {}
  void window_toggle_maximize() override {}
  void window_start_drag() override {}
  void window_close() override {}
  void window_close_decision(const std::string&, bool) override {}
};

class DaemonCommands : public ConnectionTest {
 protected:
  // The fake must be set before start(), so the state is built with it. The commands are also
  // registered in a table of this fixture's own, from which restart_as_admin can be run with a
  // window in its context.
  DaemonCommands() {
    daemon = fake;
    start();
    commands::kernel::register_kernel_commands(table);
  }
  // The command as the window's dispatch runs it.
  util::Result<Json> restart_as_admin() {
    const commands::CommandTable::Entry* e = table.find("restart_as_admin");
    // A missing command becomes an error that the test reports, instead of a null pointer being
    // followed.
    if (!e) return util::err("no such command");
    commands::Context c{&st(), &window};
    const commands::Payload p{false, Json::object()};
    // A table entry holds one of two handler kinds: one returns a JSON value, the other finished
    // JSON text. Both end up as a parsed Json, so the tests needn't know which kind the command
    // uses.
    if (e->handler) {
      auto r = e->handler(c, p, "restart_as_admin");
      if (!r.ok()) return util::err(r.error());
      return Json::parse(util::dump_compact(*r));
    }
    auto r = e->text_handler(c, p, "restart_as_admin");
    if (!r.ok()) return util::err(r.error());
    return Json::parse(r->json);
  }
  std::shared_ptr<FakeDaemon> fake = std::make_shared<FakeDaemon>();
  commands::CommandTable table;
  Window window;
};

TEST_F(DaemonCommands, StatusWithoutTheService) {
  // Comparing Json values ignores the order of keys, hence the second check on the text.
  EXPECT_EQ(ok("core_daemon_status"), (Json{{"installed", false}, {"running", false}, {"disabled", false}, {"pid", nullptr}}));
  // Keys in this order.
  EXPECT_EQ(util::dump_compact(h->call("core_daemon_status", Json::object())), R"({"ok":{"installed":false,"running":false,"disabled":false,"pid":null}})");
}

TEST_F(DaemonCommands, InstallAnswersWhetherTheConfigurationWasReapplied) {
  // Nothing is connected, so there is no configuration to apply again and reloaded is false.
  EXPECT_EQ(ok("install_core_daemon"), (Json{{"ok", true}, {"reloaded", false}}));
  EXPECT_EQ(fake->recorded().front(), "install");
  fake->alive = true;
  fake->disabled = true;
  // installed follows from the install command above, while alive and disabled were set by hand.
  // pid stays null because the fake has no kernel status yet.
  EXPECT_EQ(ok("core_daemon_status"), (Json{{"installed", true}, {"running", true}, {"disabled", true}, {"pid", nullptr}}));
  fake->install_error = "已取消管理员授权";
  // The daemon's own message reaches the caller unchanged.
  EXPECT_EQ(err("install_core_daemon"), "已取消管理员授权");
  EXPECT_EQ(ok("uninstall_core_daemon"), (Json{{"ok", true}}));
  EXPECT_FALSE(fake->installed);
}

TEST_F(DaemonCommands, AskingForAdministratorRightsInstallsOrStartsTheDaemonInstead) {
  // The service isn't installed at this point, so the command takes the installing path.
  auto asked = restart_as_admin();
  ASSERT_TRUE(asked.ok()) << asked.error();
  EXPECT_EQ((*asked)["daemon"], "installed");
  EXPECT_EQ((*asked)["message"], "内核服务已安装并启动：TUN 模式由内核服务以网络权限运行，程序不再以管理员身份重启");
  EXPECT_EQ(fake->recorded().front(), "install");
  // With the service installed, the same command only has to make sure that it runs, and answers
  // "started".
  fake->installed = true;
  auto again = restart_as_admin();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["daemon"], "started");
  EXPECT_EQ((*again)["message"], "内核服务已启动：TUN 模式由内核服务以网络权限运行，程序不再以管理员身份重启");
  auto calls = fake->recorded();
  // Searched in the whole list, since it still holds the calls of the first round.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ensure_running"), calls.end());
  fake->ensure_error = "内核服务启动后未响应（任务已触发，守护进程可能闪退）";
  auto failed = restart_as_admin();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "内核服务启动后未响应（任务已触发，守护进程可能闪退）");
  EXPECT_TRUE(runner->spawn_calls().empty()) << "nothing of the program itself is restarted";
  // The ordinary dispatch has no window, so the same command is refused there.
  EXPECT_EQ(err("restart_as_admin"), "没有桌面窗口");
}

TEST_F(DaemonCommands, ATunConnectGoesThroughTheDaemonWhenNotElevated) {
  fake->alive = true;
  // The fake reports a running kernel with this pid, which the status command must pass on at the
  // end.
  fake->status = kernel_manager::Daemon::Status{true, 4242};
  Json config = kernel_config();
  // The tun inbound is what turns this into a TUN connect, which goes to the daemon instead of
  // starting a kernel process here.
  config["inbounds"].push_back(
      {{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}}, {"interface_name", "zephlin0"}});
  Json r = connect_config(config);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["tunActive"], true);
  ASSERT_EQ(fake->started.size(), 1u);
  // Only the inbounds are compared; they must reach the daemon as they were given.
  EXPECT_EQ(fake->started[0]["inbounds"], config["inbounds"]);
  EXPECT_TRUE(runner->spawn_calls().empty()) << "no kernel of the program's own";
  EXPECT_EQ(ok("core_daemon_status")["pid"], 4242);
}

}  // namespace
}  // namespace zephlin::test

namespace zephlin::test {
namespace {

// Needs only the fake daemon in place before start(); the commands used here go through the
// ordinary dispatch.
class DaemonAdoptionAtStart : public ConnectionTest {
 protected:
  DaemonAdoptionAtStart() {
    daemon = fake;
    start();
  }
  std::shared_ptr<FakeDaemon> fake = std::make_shared<FakeDaemon>();
};

TEST_F(DaemonAdoptionAtStart, AKernelRunningInTheDaemonConnectsTheProgramOnce) {
  // No kernel is running in the daemon yet, so nothing is adopted and the state stays
  // disconnected. No handle is needed for this case.
  EXPECT_FALSE(connection_control::adopt_running_kernel(nullptr, st()));
  EXPECT_EQ(st().connection_state(), ConnectionState::disconnected);
  fake->status = kernel_manager::Daemon::Status{true, 77};
  // Keeps each event as its name, a space and the payload, so one string comparison covers both.
  struct Sink final : AppHandle {
    void emit(std::string_view e, const util::OJson& p) override { got.push_back(std::string(e) + " " + util::dump_compact(p)); }
    std::vector<std::string> got;
  } sink;
  EXPECT_TRUE(connection_control::adopt_running_kernel(&sink, st()));
  EXPECT_EQ(st().connection_state(), ConnectionState::connected);
  EXPECT_EQ(sink.got, (std::vector<std::string>{R"(zephlin://connection {"connected":true})"}));
  // The second call still answers true, since the program is connected, but it must not announce
  // the connection again.
  EXPECT_TRUE(connection_control::adopt_running_kernel(&sink, st()));
  EXPECT_EQ(sink.got.size(), 1u) << "no event when already connected";
  // The pid shown is the daemon's kernel, as this program started none itself.
  EXPECT_EQ(ok("get_process_status")["pid"], 77);
}

}  // namespace
}  // namespace zephlin::test
