// connect and disconnect with a fake kernel: refusals, the one start with its retry, the wait for
// the port, the system proxy and DNS, and the state, events and log that come out of it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "commands/connection/connection_fixture.hpp"
#include "control/background/watchdog.hpp"
#include "support/fake_daemon.hpp"
#include "core/rulesets/ruleset_download/download.hpp"

namespace zephlin::test {
namespace {

using Json = util::Json;

// Walks one clean connect from the command to its traces. The setting and the handed configuration
// both say 7899, so the port in the proxy call cannot come from a default, which would be 7890.
// The later cases each change one thing about this path.
TEST_F(ConnectionTest, ConnectStartsTheKernelOnceThenPointsTheProxyAtTheMixedPort) {
  set_setting("mixedPort", 7899);
  Json r = connect_config(kernel_config(7899));
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  // node is null because the input named no node, and tunActive is false because the configuration
  // has no TUN inbound.
  EXPECT_EQ(r["ok"], (Json{{"connected", true}, {"node", nullptr}, {"reloaded", false}, {"tunActive", false}}));
  EXPECT_TRUE(sleeper.waits().empty()) << "the port took connections at once: nothing waited";
  EXPECT_TRUE(runner->run_calls().empty()) << "no check before a start from disconnected";
  EXPECT_FALSE(read_file(dir / "data" / "runtime" / "config.json").empty());
  EXPECT_FALSE(Json::parse(read_file(dir / "data" / "runtime" / "config.json"))["route"]["rules"][0].contains("id"))
      << "annotations never reach the kernel";
  // Both the -c path and the -D folder lie in the data folder's runtime directory. The leftover
  // cleanup further down matches processes by this command line, so a change in its shape has to
  // be carried over there.
  auto spawns = runner->spawn_calls();
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_EQ(spawns[0].argv, (std::vector<std::string>{(dir / "zephlin-core").string(), "run", "-c",
                                                      (dir / "data" / "runtime" / "config.json").string(), "-D",
                                                      (dir / "data" / "runtime").string()}));
  // The read comes before the apply: what the system had must be recorded before it is
  // overwritten, or a disconnect would have nothing to put back.
  EXPECT_EQ(proxy->calls(), (std::vector<std::string>{"read", "apply 127.0.0.1:7899"}));
  EXPECT_EQ(taken_events(), (std::vector<std::string>{R"(zephlin://connection {"status":"connecting"})",
                                                      R"(zephlin://connection {"status":"connected"})"}));
  // The flag is stored with the settings, so it outlives the process. The disconnect test expects
  // it to be false again afterwards.
  EXPECT_EQ(st().settings_store->get()["wasConnected"], true);
  EXPECT_EQ(kernel().current_config()->at("route")["rules"][0]["id"], "r1") << "kept as handed in";

  Json status = ok("get_status");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["kernel_running"], true);
  EXPECT_EQ(status["status"], "connected");
  Json state = ok("get_state");
  EXPECT_EQ(state["active_groups"], Json::array({"proxy"}));
  EXPECT_EQ(state["tun_active"], false);
}

TEST_F(ConnectionTest, AMixedPortOutsideThePortRangePointsTheProxyAtTheDefaultPortTheKernelListensOn) {
  // Cut to its low 16 bits this was 4464, while the kernel's inbound took the default.
  set_setting("mixedPort", 70000);
  ASSERT_TRUE(connect_config().contains("ok"));
  // Nothing of the 70000 may reach the system proxy, neither as it stands nor reduced (70000 -
  // 65536 = 4464).
  EXPECT_EQ(proxy->calls(), (std::vector<std::string>{"read", "apply 127.0.0.1:7890"}));
}

// The check runs only on a re-apply, where the running kernel is kept if the new text is refused.
// One port for the wait, the system proxy and the page: the one the running configuration listens on,
// even where a stored override listens elsewhere than the setting says.
TEST_F(ConnectionTest, AnOverrideListeningElsewhereGetsTheProxyAndThePageOnItsOwnPort) {
  // The setting and the override differ on purpose: a proxy call built from the setting would show
  // 7890 instead of 7345.
  set_setting("mixedPort", 7890);
  write_file(dir / "data" / "custom-config.json", kernel_config(7345).dump());
  // An empty config object counts as no configuration at all, so the stored custom-config.json is
  // what runs.
  ASSERT_TRUE(connect_with(Json{{"config", Json::object()}}).contains("ok"));
  EXPECT_EQ(proxy->calls(), (std::vector<std::string>{"read", "apply 127.0.0.1:7345"}));
  EXPECT_EQ(ok("get_connection_details")["proxy"]["port"], 7345);
  // A re-apply answers only once the restarted kernel's port takes connections again.
  kernel_ports->closed_probes = kernel_ports->probes + 3;
  // closed_probes is compared with the running total of probes, not with a count per connect. Set
  // to the total plus 3, it keeps the port closed for the next three probes and opens it on the
  // fourth, hence the difference of 4 expected after the reload.
  const auto probes = kernel_ports->probes;
  write_file(dir / "data" / "custom-config.json", kernel_config(7346).dump());
  EXPECT_EQ(ok("reload_config"), (Json{{"ok", true}, {"reloaded", true}}));
  EXPECT_EQ(kernel_ports->probes - probes, 4u);
  EXPECT_EQ(ok("get_connection_details")["proxy"]["port"], 7346);
}

// The check file exists only while the kernel's check runs, so it cannot be examined once
// reload_config has answered. The fake runner's handler is called in that window and keeps the
// path, the mode and the content for the expectations below.
TEST_F(ConnectionTest, TheCheckFileIsOwnerOnlyAndGoesOnceChecked) {
  const auto runtime = dir / "data" / "runtime";
  std::filesystem::create_directories(runtime);
  // A connect writes no check file: a link planted in its place is never followed.
  std::filesystem::create_symlink(dir / "elsewhere.json", runtime / "check.json");
  // The override is used instead of a configuration in the input because reload_config re-reads
  // it. That makes the second write below a real change to check.
  write_file(dir / "data" / "custom-config.json", kernel_config(7010).dump());
  ASSERT_TRUE(connect_with(Json{{"config", Json::object()}}).contains("ok"));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.json"));
  std::filesystem::perms mode{};
  std::string checked_path;
  Json checked;
  runner->set_handler([&](const std::vector<std::string>& argv, const platform::RunOptions&) {
    // The fourth argument is the path of the file being checked, in the same position as in the
    // kernel's run command.
    checked_path = argv.at(3);
    mode = std::filesystem::status(argv.at(3)).permissions() & std::filesystem::perms::all;
    checked = Json::parse(read_file(argv.at(3)));
    platform::ProcessOutput passed;
    // Exit code 0 means the configuration passed. Any other outcome would keep the old kernel
    // running and end the reload before the expectations on the new one.
    passed.exit_code = 0;
    return util::Result<platform::ProcessOutput>(passed);
  });
  // A port other than 7010 shows that the text checked is the new one, not a copy of what already
  // runs.
  write_file(dir / "data" / "custom-config.json", kernel_config(7011).dump());
  ASSERT_TRUE(call("reload_config").contains("ok"));
  EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(runtime).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all)
      << "the folder of the kernel's files is owner-only like the data folder";
  EXPECT_EQ(checked["inbounds"][0]["listen_port"], 7011);
  // The kernel's files hold every credential: the check's goes once checked, the kernel's once it
  // is stopped.
  EXPECT_FALSE(std::filesystem::exists(checked_path));
  EXPECT_TRUE(std::filesystem::exists(runtime / "config.json"));
  ok("disconnect");
  EXPECT_FALSE(std::filesystem::exists(runtime / "config.json"));
}

// Covers the states other than disconnected. The two in-between states refuse with the state's
// name in the message, while connected answers with success and starts nothing, so a repeated
// connect is harmless.
TEST_F(ConnectionTest, RefusedWhileConnectingOrDisconnectingAndAnsweredAtOnceWhenConnected) {
  for (auto s : {ConnectionState::connecting, ConnectionState::disconnecting}) {
    // The state is set by hand, because no connect is really under way here. It has to be put back
    // to disconnected before the real connect below can be accepted.
    st().set_connection_state(s);
    EXPECT_EQ(err("connect", Json{{"input", Json::object()}}),
              std::string("当前状态不允许连接：") + connection_state_text(s));
  }
  EXPECT_TRUE(runner->run_calls().empty());
  EXPECT_TRUE(taken_events().empty());
  st().set_connection_state(ConnectionState::disconnected);
  ASSERT_TRUE(connect_config().contains("ok"));
  // Taking the events drops those of the first connect, so the empty list expected below speaks of
  // the second one alone.
  taken_events();
  st().selected_node_id.set("n1");
  // An empty input on a live connection gives the same answer as a first connect, with no event
  // and still a single spawn. The node selected in between starts nothing either.
  EXPECT_EQ(ok("connect", Json{{"input", Json::object()}}),
            (Json{{"connected", true}, {"node", nullptr}, {"reloaded", false}, {"tunActive", false}}));
  EXPECT_TRUE(taken_events().empty());
  EXPECT_EQ(runner->spawn_calls().size(), 1u);
}

// These inputs fail while they are being read or validated, before the attempt begins. That is why
// the state is still disconnected at the end, whereas a configuration refused later leaves it at
// failed.
TEST_F(ConnectionTest, RefusalsBeforeAnythingStarts) {
  struct Case {
    Json input;
    std::string error_start;
  };
  // The first three rows fail on type or range: null for the whole input, null for a flag, and
  // 70000 for a port whose largest value is 65535. The last two are well-formed strings that make
  // no host: one begins with a dash, which a command line could read as an option, and one has a
  // space in it.
  const std::vector<Case> cases = {
      {nullptr, "invalid args `input` for command `connect`: invalid type: null, expected struct ConnectInput"},
      {Json{{"system_proxy", nullptr}}, "invalid args `input` for command `connect`:"},
      {Json{{"proxyPort", 70000}}, "invalid args `input` for command `connect`:"},
      {Json{{"config", kernel_config()}, {"proxyHost", "-oProxyCommand=x"}, {"proxyPort", 8080}},
       "无效的代理主机: -oProxyCommand=x"},
      {Json{{"config", kernel_config()}, {"proxyHost", "a b"}, {"proxyPort", 8080}}, "无效的代理主机: a b"},
  };
  for (const auto& c : cases) {
    std::string e = err("connect", Json{{"input", c.input}});
    // Only the start of the message is compared, because a row may leave out the parser's own
    // wording that follows. The full text is printed when a row fails.
    EXPECT_EQ(e.substr(0, c.error_start.size()), c.error_start) << c.input.dump() << " -> " << e;
  }
  EXPECT_EQ(st().connection_state(), ConnectionState::disconnected);
  EXPECT_TRUE(runner->spawn_calls().empty());
  EXPECT_TRUE(proxy->calls().empty());
}

// From disconnected the kernel's start is its check: a configuration it refuses ends in its exit, with
// its FATAL line in the answer. While connected, the check keeps the running kernel.
TEST_F(ConnectionTest, ARefusedConfigurationIsSaidInTheKernelsWords) {
  // One closed probe makes the port wait sleep once, and that sleep is where the fake kernel is
  // made to fail. With an open port the connect would succeed before on_sleep ever ran.
  kernel_ports->closed_probes = 1;
  sleeper.on_sleep = [&](long long) {
    auto child = runner->last_child();
    // A sleep after the kernel's exit must not emit the line or exit the child a second time.
    if (!child->running()) return;
    // The colour codes around FATAL are there to be removed: the expected answer has the same line
    // without them.
    child->emit_stderr("\x1b[31mFATAL\x1b[0m[0000] decode config: unknown field \"x\"");
    child->exit({1, 0});
  };
  const std::string e = err("connect", Json{{"input", {{"config", kernel_config()}}}});
  EXPECT_EQ(e, "sing-box 启动后立即退出: FATAL[0000] decode config: unknown field \"x\"");
  EXPECT_EQ(st().connection_state(), ConnectionState::failed);
  EXPECT_EQ(st().last_error(), e);
  EXPECT_EQ(runner->spawn_calls().size(), 1u) << "started once, not retried";
  EXPECT_TRUE(runner->run_calls().empty()) << "no check before it";
  EXPECT_TRUE(proxy->calls().empty()) << "a refused start touches neither proxy nor DNS";
  // The hook would end the next kernel as well, and the second half needs one that stays up.
  sleeper.on_sleep = nullptr;
  // The failed state is left through a disconnect, so the second half begins from disconnected
  // with no error kept.
  ok("disconnect");

  // Connected: a re-apply the kernel's check refuses leaves the running kernel as it was.
  write_file(dir / "data" / "custom-config.json", kernel_config(7020).dump());
  ASSERT_TRUE(connect_with(Json{{"config", Json::object()}}).contains("ok"));
  const auto spawns = runner->spawn_calls().size();
  auto running = runner->last_child();
  write_file(dir / "data" / "custom-config.json", kernel_config(7021).dump());
  // Queues the result of the coming check: exit code 1, nothing on standard output and the reason
  // on standard error. The reason must appear both in the answer and in the kernel event.
  runner->push_output(1, "", "FATAL[0000] decode config: refused\n");
  taken_events();
  EXPECT_EQ(err("reload_config"), "新配置未通过检查，内核仍以原配置运行: FATAL[0000] decode config: refused");
  EXPECT_EQ(st().connection_state(), ConnectionState::connected);
  EXPECT_TRUE(running->running());
  EXPECT_EQ(runner->spawn_calls().size(), spawns);
  // The configuration held in memory must go on describing the kernel that runs. Were it replaced
  // before the check, status and proxy port would speak of 7021 while the kernel listens on 7020.
  EXPECT_EQ(kernel().current_config()->at("inbounds")[0]["listen_port"], 7020);
  EXPECT_EQ(taken_events(), (std::vector<std::string>{
                                R"(zephlin://kernel {"error":"FATAL[0000] decode config: refused","reloaded":false})"}));
}

// A tag that names nothing passes the kernel's check and fails only its start: refused before it.
TEST_F(ConnectionTest, ADanglingTagIsRefusedBeforeTheKernelStarts) {
  // kernel_config() is valid as it comes, so the one changed tag is the reason for the refusal.
  Json config = kernel_config();
  config["route"]["final"] = "nowhere";
  EXPECT_EQ(err("connect", Json{{"input", {{"config", config}}}}), "配置验证失败: route.final 指向不存在的出站「nowhere」");
  EXPECT_TRUE(runner->spawn_calls().empty());
  // The attempt had already begun when the tags were looked at, so it ends in failed and not in
  // disconnected, as it would for a malformed input.
  EXPECT_EQ(st().connection_state(), ConnectionState::failed);
}

// Follows config.json through a refused connect, an accepted one and a re-apply. A new text is
// prepared beside it as config.json.next, and neither a refusal nor a start may leave that file
// behind.
TEST_F(ConnectionTest, TheKernelsFileChangesOnlyAtTheStart) {
  const auto runtime = dir / "data" / "runtime";
  // Refused before the start: the kernel's file stays as it was and nothing prepared is left.
  std::filesystem::create_directories(runtime);
  // The content is not even JSON, so any rewrite of the file would be noticed.
  write_file(runtime / "config.json", "previous");
  Json dangling = kernel_config(7001);
  dangling["route"]["final"] = "nowhere";
  ASSERT_TRUE(connect_config(dangling).contains("err"));
  EXPECT_EQ(read_file(runtime / "config.json"), "previous");
  EXPECT_FALSE(std::filesystem::exists(runtime / "config.json.next"));
  ASSERT_TRUE(connect_config(kernel_config(7002)).contains("ok"));
  EXPECT_EQ(Json::parse(read_file(runtime / "config.json"))["inbounds"][0]["listen_port"], 7002);
  EXPECT_FALSE(std::filesystem::exists(runtime / "config.json.next"));
  // A start of another text (a re-apply) writes its own file, never a stale prepared one. The
  // configuration handed to connect runs until disconnect, so the re-applied one is an override's.
  ok("disconnect");
  write_file(dir / "data" / "custom-config.json", kernel_config(7003).dump());
  ASSERT_TRUE(connect_with(Json{{"config", Json::object()}}).contains("ok"));
  write_file(dir / "data" / "custom-config.json", kernel_config(7004).dump());
  ok("reload_config");
  EXPECT_EQ(Json::parse(read_file(runtime / "config.json"))["inbounds"][0]["listen_port"], 7004);
}

// The input here has the key with an empty object. Port 7777 appears only in the override, so
// finding it in the running configuration proves where that came from.
TEST_F(ConnectionTest, ConfigAbsentOrEmptyTakesTheRawOverride) {
  write_file(dir / "data" / "custom-config.json", kernel_config(7777).dump());
  ASSERT_TRUE(connect_with(Json{{"config", Json::object()}}).contains("ok"));
  EXPECT_EQ(kernel().current_config()->at("inbounds")[0]["listen_port"], 7777);
}

// Here the process starts and then exits, which is told apart from a process that could not be
// started at all. The answer is built from its standard error, with the ERROR line put before the
// WARN line although it was written second.
TEST_F(ConnectionTest, KernelThatDiesEarlyIsRetriedOnceAndItsProblemsAreJoined) {
  int starts = 0;
  kernel_ports->closed_probes = 1;
  sleeper.on_sleep = [&](long long) {
    // Each line carries the number of the start that wrote it. A second start would show up both
    // in the counter and as a 2 in the message.
    ++starts;
    auto child = runner->last_child();
    child->emit_stderr("WARN[0000] first " + std::to_string(starts));
    child->emit_stderr("ERROR[0000] second " + std::to_string(starts));
    child->exit({1, 0});
  };
  std::string e = err("connect", Json{{"input", {{"config", kernel_config()}, {"dnsService", "eth7"}}}});
  EXPECT_EQ(e, "sing-box 启动后立即退出: ERROR[0000] second 1 | WARN[0000] first 1");
  EXPECT_EQ(starts, 1) << "a kernel that started and died is not retried";
  EXPECT_EQ(st().connection_state(), ConnectionState::failed);
  EXPECT_EQ(log_lines("error").back(), "连接失败: " + e);
  EXPECT_EQ(taken_events(), (std::vector<std::string>{R"(zephlin://connection {"status":"connecting"})",
                                                      R"(zephlin://connection {"status":"failed"})"}));
}

// Here no process comes into being, and this kind of failure is tried a second time after a
// cleanup of leftovers. Both errors are in the answer, joined by the retry text, even when they
// are the same.
TEST_F(ConnectionTest, BothStartsFailingJoinTheirErrorsAndTheRetryKillsOnlyOurLeftovers) {
  runner->set_spawn_failure("No such file or directory (os error 2)");
  auto ours = (dir / "zephlin-core").string();
  // A leftover counts as ours when its user, its executable path and the configuration file in its
  // command line all match. Of the five entries only 501 does: 502 fails on the user, 503 and 504
  // on the path, and 505 on the configuration.
  const std::vector<std::string> run = {ours, "run", "-c", (dir / "data" / "runtime" / "config.json").string()};
  table->add({501, 1000, ours, "zephlin-core", 0, run});
  table->add({502, 1001, ours, "zephlin-core", 0, run});           // another user's
  table->add({503, 1000, "/opt/other/zephlin-core", "zephlin-core", 0, run});  // same name elsewhere
  table->add({504, 1000, "", "zephlin-core", 0, run});              // path unreadable
  table->add({505, 1000, ours, "zephlin-core", 0, {ours, "run", "-c", (dir / "other" / "runtime" / "config.json").string()}});
  std::string e = err("connect", Json{{"input", {{"config", kernel_config()}}}});
  EXPECT_EQ(e, "启动 sing-box 失败: No such file or directory (os error 2)；重试仍失败: 启动 sing-box 失败: No such file or "
               "directory (os error 2)");
  EXPECT_EQ(table->signals(), (std::vector<std::pair<int, int>>{{501, SIGKILL}}));
  EXPECT_EQ(log_lines("warn"), (std::vector<std::string>{"清理残留的 sing-box 进程 pid=501"}));
  EXPECT_TRUE(sleeper.waits().empty()) << "the leftover is gone when its kill answers: nothing waited for";
  EXPECT_EQ(proxy->calls(), std::vector<std::string>{}) << "nothing was changed, so nothing is restored";
}

// A large configuration opens its ports seconds after the kernel starts: "connected" waits for the
// mixed port, and a port that never opens fails the connect and stops the kernel.
TEST_F(ConnectionTest, ConnectedOnlyOnceTheMixedPortTakesConnections) {
  // 25 closed probes and the one that gets through make 26, with one wait after each closed probe
  // and none after the last.
  kernel_ports->closed_probes = 25;
  ASSERT_TRUE(connect_config(kernel_config(7005)).contains("ok"));
  EXPECT_EQ(kernel_ports->probes, 26u);
  // A short backoff between probes, never a fixed wait before the first.
  const auto waits = sleeper.waits();
  ASSERT_EQ(waits.size(), 25u);
  // The waits begin at 5 and grow to no more than 50, so a quick kernel is noticed early and a
  // slow one is not probed needlessly often.
  EXPECT_EQ(waits.front(), 5);
  EXPECT_EQ(*std::max_element(waits.begin(), waits.end()), 50);
  EXPECT_EQ(st().connection_state(), ConnectionState::connected);
  ASSERT_TRUE(call("disconnect").contains("ok"));

  // The counter goes back to zero because closed_probes is measured against the total. A million
  // closed probes is more than the wait makes before it gives up, so the port counts as never
  // opening.
  kernel_ports->probes = 0;
  kernel_ports->closed_probes = 1'000'000;
  // The first half already left its own calls in the list, so the comparison is with this copy and
  // not with an empty list.
  const auto proxy_before = proxy->calls();
  EXPECT_EQ(err("connect", Json{{"input", {{"config", kernel_config(7006)}}}}),
            "sing-box 已启动，但代理端口 7006 在 30 秒内未开始监听，请查看内核日志");
  EXPECT_EQ(st().connection_state(), ConnectionState::failed);
  EXPECT_FALSE(kernel().process_status().running);
  EXPECT_EQ(proxy->calls(), proxy_before) << "the system proxy is never pointed at a port that is not there";
}

// The wait has to watch the process as well as the port: the kernel ends at the first sleep, and
// the connect fails at once instead of probing on until the time limit. It wrote nothing to
// standard error, so the message has no reason after it.
TEST_F(ConnectionTest, KernelGoneBeforeItsPortOpensFailsWithoutTouchingTheProxy) {
  kernel_ports->closed_probes = 3;
  sleeper.on_sleep = [&](long long) { runner->last_child()->exit({1, 0}); };
  EXPECT_EQ(err("connect", Json{{"input", {{"config", kernel_config()}}}}), "sing-box 启动后立即退出");
  EXPECT_EQ(st().connection_state(), ConnectionState::failed);
  EXPECT_TRUE(proxy->calls().empty());
}

// Each row is a whole connect in a fresh data folder, giving the settings, the input and the calls
// expected of the proxy and the DNS switch. The input wins over the stored setting, and a DNS
// problem ends in a warning while the connect still succeeds.
TEST_F(ConnectionTest, ProxyAndDnsFollowSettingsAndInput) {
  // The last two members have defaults, so a row names them only when it is about the interface.
  // With interfaces left unset the fake offers no list, and no name is refused for being absent
  // from it.
  struct Case {
    Json settings;
    Json input;
    bool elevated;
    std::vector<std::string> proxy_calls;
    std::vector<std::string> dns_calls;
    std::string warn;
    std::optional<std::string> default_iface = "eth0";
    std::optional<std::vector<std::string>> interfaces = std::nullopt;
  };
  const std::string missing = "DNS 劫持配置失败: 网络接口 Wi-Fi 不存在：请把「DNS 切换的网络接口」设为本机的网络接口名，或留空以使用默认路由的接口";
  // System DNS is switched only when the hijack is asked for, the process is elevated, TUN is off
  // and an interface is known. With TUN on it is left alone without a warning; a missing privilege
  // or interface is warned of.
  const std::vector<Case> cases = {
      {{{"systemProxy", false}}, Json::object(), false, {}, {}, ""},
      {{{"systemProxy", false}}, {{"system_proxy", true}}, false, {"read", "apply 127.0.0.1:7890"}, {}, ""},
      {{{"systemProxy", false}}, {{"proxyHost", "10.1.2.3"}, {"proxyPort", 3128}}, false, {"read", "apply 10.1.2.3:3128"}, {}, ""},
      {{{"dnsHijack", true}, {"dnsService", "eth0"}}, Json::object(), false, {"read", "apply 127.0.0.1:7890"}, {},
       "Fake-IP DNS 劫持需要管理员权限，已跳过系统 DNS 配置"},
      {{{"dnsService", "eth0"}}, {{"dnsHijack", true}}, true, {"read", "apply 127.0.0.1:7890"},
       {"read eth0", "set eth0 127.0.0.1"}, ""},
      {{{"dnsHijack", true}, {"tun", true}}, Json::object(), true, {"read", "apply 127.0.0.1:7890"}, {}, ""},
      // No interface set: the one the default route leaves by.
      {{{"dnsHijack", true}}, Json::object(), true, {"read", "apply 127.0.0.1:7890"},
       {"read wlp3s0", "set wlp3s0 127.0.0.1"}, "", "wlp3s0"},
      {{{"dnsHijack", true}}, Json::object(), true, {"read", "apply 127.0.0.1:7890"}, {},
       "找不到默认路由的网络接口，已跳过系统 DNS 配置", std::nullopt},
      // A name this machine has no interface of is refused, nothing is changed.
      {{{"dnsHijack", true}, {"dnsService", "Wi-Fi"}}, Json::object(), true, {"read", "apply 127.0.0.1:7890"}, {},
       missing, "eth0", std::vector<std::string>{"lo", "eth0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump() + " " + c.input.dump());
    // The fakes are replaced before start() so that the program is built on them. Calls recorded
    // for an earlier row would otherwise be counted in this one.
    proxy = std::make_shared<FakeSystemProxy>();
    dns = std::make_shared<FakeDnsSwitch>();
    dns->default_iface = c.default_iface;
    dns->interfaces = c.interfaces;
    runner = std::make_shared<FakeProcessRunner>();
    elevated = c.elevated;
    // Removes the settings the previous row stored, such as dnsHijack, which would otherwise still
    // hold here.
    std::filesystem::remove_all(dir / "data");
    start();
    for (auto it = c.settings.begin(); it != c.settings.end(); ++it) set_setting(it.key(), it.value());
    Json input = c.input;
    // A configuration is always handed in, so no row depends on nodes or on generation.
    input["config"] = kernel_config();
    ASSERT_TRUE(connect_with(input).contains("ok"));
    EXPECT_EQ(proxy->calls(), c.proxy_calls);
    EXPECT_EQ(dns->calls(), c.dns_calls);
    // The guard is needed because back() on an empty list is undefined. Rows with no warn text
    // leave the log unchecked.
    if (!c.warn.empty()) { EXPECT_EQ(log_lines("warn").back(), c.warn); }
  }
}

// The DNS interface is checked when it is set, not only at the next connect, and the message names
// the setting in words.
TEST_F(ConnectionTest, ADnsInterfaceThatDoesNotExistIsRefusedWhenSet) {
  dns->interfaces = std::vector<std::string>{"lo", "eth0"};
  const std::string e = err("update_settings", Json{{"patch", {{"dnsService", "Wi-Fi"}}}});
  EXPECT_EQ(e, "网络接口 Wi-Fi 不存在：请把「DNS 切换的网络接口」设为本机的网络接口名，或留空以使用默认路由的接口");
  EXPECT_EQ(e.find("dnsService"), std::string::npos);
  // The key may be absent or hold an earlier value. What must not be there is the refused name:
  // the patch has to be checked before it is stored.
  EXPECT_FALSE(st().settings_store->get().contains("dnsService") && st().settings_store->get()["dnsService"] == "Wi-Fi");
  ok("update_settings", Json{{"patch", {{"dnsService", "eth0"}}}});
  EXPECT_EQ(st().settings_store->get()["dnsService"], "eth0");
  ok("update_settings", Json{{"patch", {{"dnsService", ""}}}});  // empty: the default route's
}

// The same configuration is sent twice, with only the privilege changed in between. It also shows
// that a failed state does not block the next connect.
TEST_F(ConnectionTest, TunConfigurationNeedsElevationOrTheDaemon) {
  Json config = kernel_config();
  config["inbounds"].push_back({{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "zephlin0"}});
  std::string e = err("connect", Json{{"input", {{"config", config}}}});
  EXPECT_EQ(e, "TUN 配置需要管理员权限：内核服务未安装，当前进程非管理员");
  EXPECT_EQ(st().connection_state(), ConnectionState::failed);
  EXPECT_TRUE(runner->spawn_calls().empty());
  // The fixture is not started again, so the privilege has to be looked up at each connect and not
  // remembered from the start.
  elevated = true;
  Json r = connect_with(Json{{"config", config}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["tunActive"], true);
  EXPECT_EQ(ok("get_state")["tun_active"], true);
  EXPECT_EQ(ok("get_status")["tun_active"], true);
}

// A TUN configuration as generation makes it: the kernel marks its own sockets for the hold.
Json held_tun_config(Json config) {
  config["inbounds"].push_back({{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "zephlin0"}});
  // The hold must be given this same mark. If the two differed, the kernel's own traffic would be
  // held back with everything else.
  config["route"]["default_mark"] = 0x7a6c;
  return config;
}

// Run by the program itself (elevated, no daemon), a TUN kernel has the daemon's hold: in place
// before the kernel starts, kept when it dies (the connection stays, held, and says so), through a
// restart, and taken away by the disconnect.
TEST_F(ConnectionTest, AnOwnTunKernelHoldsTrafficFromBeforeItStartsUntilADisconnect) {
  elevated = true;
  const Json config = held_tun_config(kernel_config());
  // Empty means that no hold was ever set, and 0 that it was set before any spawn. A plain number
  // could not tell the two apart.
  std::optional<std::size_t> spawned_at_hold;
  routes->on_hold = [&] { spawned_at_hold = runner->spawn_calls().size(); };
  ASSERT_TRUE(connect_with(Json{{"config", config}}).contains("ok"));
  EXPECT_EQ(spawned_at_hold, std::optional<std::size_t>(0)) << "the hold goes in before the kernel";
  EXPECT_EQ(routes->marks, std::vector<std::uint32_t>{0x7a6c});
  EXPECT_TRUE(st().kernel->own_hold());

  // A restart keeps it: no moment without it.
  ASSERT_TRUE(st().kernel->restart_kernel(config).ok());
  // The release count is what proves there was no gap. holds() alone would read 4 as well if the
  // restart had taken the rules away and set them again.
  EXPECT_EQ(routes->releases, 0);
  EXPECT_EQ(routes->holds(), 4);

  const Json proxy_set = proxy->current();
  // Exit code -1 with a signal stands for a killed process, where the other tests use exit code 1
  // and no signal.
  runner->last_child()->exit({-1, SIGKILL});
  // The watchdog is driven by hand, one pass at a time, so the test needs no thread and no real
  // time. The second pass meets the same dead kernel and must not record it again.
  background::KernelWatchdog dog(st(), nullptr, sleeper);
  dog.pass();
  dog.pass();
  EXPECT_EQ(st().connection_state(), ConnectionState::connected) << "held, the connection is not over";
  EXPECT_EQ(routes->holds(), 4);
  EXPECT_EQ(proxy->current(), proxy_set) << "putting the system back would send the programs out by the plain interface";
  EXPECT_EQ(st().self_heal_records().size(), 1u) << "one death, said once";
  // connected and kernel_running part ways here: the connection is still on because its hold is,
  // while the kernel is gone. A caller that reads only connected would miss the failure, hence
  // tun_held and the message.
  const Json status = ok("get_status");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["kernel_running"], false);
  EXPECT_EQ(status["kernel_state"], "failed");
  EXPECT_EQ(status["tun_held"], true);
  EXPECT_EQ(status["message"], "内核已退出；流量保持阻断，不会直连，断开连接后恢复普通网络");

  ASSERT_TRUE(call("disconnect").contains("ok"));
  // The user's disconnect releases the hold. Nothing before it did, neither the restart nor the
  // kernel's death.
  EXPECT_EQ(routes->holds(), 0);
  EXPECT_FALSE(st().kernel->own_hold());
  EXPECT_EQ(ok("get_status")["connected"], false);
}

// A start that does not come up holds nothing back afterwards, one without TUN asks for no hold, and
// one whose hold cannot be set does not start.
TEST_F(ConnectionTest, AnOwnKernelThatDoesNotComeUpOrRunsWithoutTunLeavesNoHold) {
  elevated = true;
  // The refusal comes before any process exists, so it is retried like a failed spawn and the same
  // text appears twice in the answer.
  routes->refuse_hold = true;
  const std::string refused = "无法设置 TUN 断网保护规则，未启动内核（需要网络管理权限）";
  EXPECT_EQ(err("connect", Json{{"input", {{"config", held_tun_config(kernel_config())}}}}),
            refused + "；重试仍失败: " + refused);
  EXPECT_TRUE(runner->spawn_calls().empty());

  // Now the hold can be set, but the kernel exits during the port wait. Rules left in place after
  // such a failed connect would keep the machine cut off with no connection to end.
  routes->refuse_hold = false;
  kernel_ports->closed_probes = 3;
  sleeper.on_sleep = [&](long long) { runner->last_child()->exit({1, 0}); };
  EXPECT_EQ(err("connect", Json{{"input", {{"config", held_tun_config(kernel_config())}}}}), "sing-box 启动后立即退出");
  EXPECT_EQ(routes->holds(), 0);
  EXPECT_FALSE(st().kernel->own_hold());

  sleeper.on_sleep = nullptr;
  kernel_ports->closed_probes = 0;
  // Forgets the mark recorded by the attempt before, so an empty list means that the connect
  // without TUN asked for no hold.
  routes->marks.clear();
  ASSERT_TRUE(connect_with(Json{{"config", kernel_config()}}).contains("ok"));
  EXPECT_TRUE(routes->marks.empty());
  EXPECT_EQ(routes->holds(), 0);
}

// A killed run leaves its hold with nobody to take it away: the next start does, unless the daemon
// holds a kernel that is still wanted.
TEST_F(ConnectionTest, TheNextStartTakesAwayTheHoldOfAKilledRun) {
  // The same route fake is kept through both starts, as the system's rules would outlive a
  // process. The first start finds kernel.desired and leaves them; the second, without that file,
  // removes them.
  elevated = true;
  std::filesystem::create_directories(dir / "data" / "runtime");
  std::ofstream(dir / "data" / "runtime" / "kernel.desired") << "1";
  // Plants a complete hold by hand: 4 is what holds() reads in the tests above while one is in
  // place.
  routes->held = 4;
  start();
  EXPECT_EQ(routes->holds(), 4) << "the daemon's wanted kernel keeps its hold";
  std::filesystem::remove(dir / "data" / "runtime" / "kernel.desired");
  start();
  EXPECT_EQ(routes->holds(), 0);
  EXPECT_EQ(log_lines("warn").back(), "已撤除上次运行留下的 TUN 断网保护规则");
}

// TUN counts as active when the device, the rules and the default route are all there; one missing
// is enough to make it false. The connect succeeds either way, and the shortfall shows in
// tunActive and in a warning.
TEST_F(ConnectionTest, TunIsActiveOnlyWhileItsDeviceIsUpAndRoutedInto) {
  elevated = true;
  Json config = kernel_config();
  config["inbounds"].push_back({{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "zephlin0"}});
  struct Case {
    platform::TunRouting routing;
    bool active;
  };
  for (const auto& c : {Case{{true, true, true}, true}, Case{{false, false, false}, false},
                        Case{{true, false, true}, false}, Case{{true, true, false}, false}}) {
    SCOPED_TRACE(std::to_string(c.routing.device) + std::to_string(c.routing.rules) + std::to_string(c.routing.default_route));
    // Set before the connect, because the connect itself looks at the routing to give its answer.
    routes->set(c.routing);
    Json r = connect_with(Json{{"config", config}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["tunActive"], c.active);
    EXPECT_EQ(ok("get_state")["tun_active"], c.active);
    EXPECT_EQ(ok("get_status")["tun_active"], c.active);
    if (!c.active) { EXPECT_EQ(log_lines("warn").back(), "TUN 未生效：未见虚拟网卡或其路由，流量未经 TUN"); }
    (void)ok("disconnect");
  }
  // The name asked for is the interface_name of the configuration's TUN inbound.
  EXPECT_EQ(routes->asked_names().front(), "zephlin0");
}

// Changes both the proxy and the DNS, then compares the system with what was there before. The
// values to restore are also kept on disk in system-restore.json while connected, and that file
// must go once they are back.
TEST_F(ConnectionTest, DisconnectStopsTheKernelAndPutsBackWhatWasFound) {
  set_setting("dnsService", "wlan0");
  set_setting("dnsHijack", true);
  elevated = true;
  // Gives the interface a server of its own, so that restoring it differs from merely clearing the
  // list.
  dns->set_servers("wlan0", {"192.168.1.1"});
  Json before = proxy->current();
  ASSERT_TRUE(connect_config().contains("ok"));
  EXPECT_NE(proxy->current(), before);
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "runtime" / "system-restore.json"));
  taken_events();
  // Kept now, because the disconnect is judged by what happened to this process.
  auto child = runner->last_child();
  EXPECT_EQ(ok("disconnect"), (Json{{"connected", false}}));
  EXPECT_FALSE(child->running());
  // SIGTERM alone: the kernel ended when asked, so no SIGKILL followed.
  EXPECT_EQ(child->signals(), std::vector<int>{SIGTERM});
  EXPECT_EQ(proxy->current(), before);
  EXPECT_EQ(dns->servers()["wlan0"], std::vector<std::string>{"192.168.1.1"});
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "runtime" / "system-restore.json"));
  // The closing event has another shape than the rest, connected set to false instead of a status,
  // and a listener has to understand both.
  EXPECT_EQ(taken_events(), (std::vector<std::string>{R"(zephlin://connection {"status":"disconnecting"})",
                                                      R"(zephlin://connection {"connected":false})"}));
  EXPECT_EQ(st().settings_store->get()["wasConnected"], false);
  EXPECT_EQ(ok("get_status")["kernel_running"], false);
  // Disconnected: nothing more happens.
  EXPECT_EQ(ok("disconnect"), (Json{{"connected", false}}));
  EXPECT_TRUE(taken_events().empty());
}

// A failed connect is not yet disconnected: the command still runs, sends its two events and
// clears the last error. Called when already disconnected, it sends none.
TEST_F(ConnectionTest, DisconnectAfterAFailedConnectRunsTheWholeSequence) {
  Json dangling = kernel_config();
  dangling["route"]["final"] = "nowhere";
  ASSERT_TRUE(connect_config(dangling).contains("err"));
  taken_events();
  EXPECT_EQ(ok("disconnect"), (Json{{"connected", false}}));
  EXPECT_EQ(st().connection_state(), ConnectionState::disconnected);
  EXPECT_EQ(st().last_error(), std::nullopt);
  EXPECT_EQ(taken_events().size(), 2u);
}

TEST_F(ConnectionTest, AStartAfterAnUncleanEndRestoresTheRecordedValues) {
  Json before = proxy->current();
  ASSERT_TRUE(connect_config().contains("ok"));
  // The program ends without disconnecting (as a crash would) and the kernel is gone.
  runner->last_child()->exit({-1, 9});
  // Starts again on the same data folder, where system-restore.json still lies. That file is the
  // one link to the values found before the connect, since the memory of the earlier run is gone.
  start();
  EXPECT_EQ(proxy->current(), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "runtime" / "system-restore.json"));
}

// Each case connects, ends the kernel as a child, places a process in a new table and starts
// again. Two things are judged: whether that process was signalled, and whether the proxy was put
// back.
TEST_F(ConnectionTest, AKernelLeftByAKilledRunIsStoppedAtStartUnlessTheServiceHoldsIt) {
  struct Case {
    const char* name;
    platform::ProcessEntry left;
    bool service_holds;
    bool stopped;
  };
  const std::string ours = (dir / "zephlin-core").string();
  const std::vector<std::string> run = {ours, "run", "-c", (dir / "data" / "runtime" / "config.json").string()};
  const std::vector<std::string> other = {ours, "run", "-c", (dir / "other" / "runtime" / "config.json").string()};
  // A process is stopped when the user, the path and the data folder are ours and the service does
  // not report it. The service case has the same entry as the first one, so the service's answer
  // alone makes the difference.
  const Case cases[] = {
      {"our kernel, nobody holds it", {777, 1000, ours, "zephlin-core", 0, run}, false, true},
      {"the kernel service holds it", {777, 1000, ours, "zephlin-core", 0, run}, true, false},
      {"another user's", {777, 1001, ours, "zephlin-core", 0, run}, false, false},
      {"another program of that name", {777, 1000, "/usr/bin/zephlin-core", "zephlin-core", 0, run}, false, false},
      {"another data folder's", {777, 1000, ours, "zephlin-core", 0, other}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<FakeDaemon>();
    daemon = service;
    start();
    const Json before = proxy->current();
    ASSERT_TRUE(connect_config().contains("ok"));
    const Json applied = proxy->current();
    // The desktop process is killed: its kernel (a child no more) goes on serving.
    table = std::make_shared<FakeProcessTable>();
    table->add(c.left);
    runner->last_child()->exit({-1, 9});
    // The service reports a running kernel with pid 777, the same pid as the table entry, and that
    // is how the two are known to be one.
    if (c.service_holds) service->status = kernel_manager::Daemon::Status{true, 777};
    // Clears what the connect logged, so that a line with pid=777 can come only from the start
    // below.
    log.lines.clear();
    start();
    const bool signalled = !table->signals().empty();
    EXPECT_EQ(signalled, c.stopped);
    // In the last three cases a process also survives, but it is not this program's kernel and
    // does not serve the recorded proxy, so the proxy must still be put back.
    const bool ours_left = c.service_holds;
    EXPECT_EQ(proxy->current(), ours_left ? applied : before)
        << "the recorded proxy is put back once no kernel of ours serves it";
    if (c.stopped) {
      bool logged = false;
      for (const auto& l : log.lines) logged = logged || l.message.find("pid=777") != std::string::npos;
      EXPECT_TRUE(logged);
      EXPECT_FALSE(std::filesystem::exists(dir / "data" / "runtime" / "config.json"));
    }
  }
}

// The GeoSite-CN file the Chinese DNS split wants is fetched again in the background once it is seven
// days old: through the mixed port first, then directly; the new file is not fetched again.
TEST_F(ConnectionTest, AGeneratedConnectionFetchesGeoSiteCnInTheBackground) {
  // The background work is held here and run when the test says.
  std::vector<std::function<void()>> jobs;
  // Puts the original runner back even when an ASSERT leaves the test early. It is declared after
  // jobs and so destroyed before it, which matters because the runner installed below refers to
  // that vector.
  struct Restore {
    AppState& st;
    AppState::BackgroundRunner runner;
    ~Restore() { st.background_runner = std::move(runner); }
  } restore{st(), st().background_runner};
  st().background_runner = [&jobs](std::function<void()> job) { jobs.push_back(std::move(job)); };
  // The list is moved out before it is run. A job that queues another then adds to jobs and not to
  // the vector being walked, and the new one waits for the next call.
  auto run_jobs = [&jobs] {
    auto taken = std::move(jobs);
    jobs.clear();
    for (auto& job : taken) job();
  };
  // The rest relies on this: with a download already marked as running, the connect would queue
  // none.
  ASSERT_FALSE(st().geosite_downloading.load());
  set_setting("mixedPort", 7899);
  // Connecting without a configuration generates one, and that takes a node.
  ASSERT_TRUE(call("import_nodes", {{"nodes", Json::array({{{"id", "a"}, {"name", "A"}, {"type", "trojan"},
                                                           {"server", "a.example"}, {"port", 443},
                                                           {"password", "pw"}}})}})
                  .contains("ok"));
  // The program's own copy of the set is older than seven days.
  const auto file = dir / "data" / "rulesets" / "geosite-cn.srs";
  ASSERT_TRUE(std::filesystem::exists(file));
  // 8 days are 192 hours, past the limit of 168.
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  // The answers are used in order: the first request, through the mixed port, fails, and the
  // second, made directly, gets the new content.
  http->push_error(platform::HttpErrorKind::transfer, "refused", "");
  http->push_response(200, std::string("SRS\x01geosite"));
  ASSERT_TRUE(connect_with(Json::object()).contains("ok"));
  EXPECT_EQ(http->request_count(), 0u) << "the connection does not wait for the download";
  // The flag is already up although the job has not run. It is raised when the work is queued, and
  // this is what keeps the reload below from queuing a second download.
  EXPECT_TRUE(st().geosite_downloading.load());
  ok("reload_config");
  run_jobs();
  EXPECT_FALSE(st().geosite_downloading.load());
  auto requests = http->requests();
  // The two requests are the two attempts of one download. A second download queued by the reload
  // would have added more.
  ASSERT_EQ(requests.size(), 2u) << "one download while one runs";
  EXPECT_EQ(requests[0].url, ruleset_download::geosite_cn_url());
  EXPECT_EQ(requests[0].proxy, std::optional<std::string>("http://127.0.0.1:7899"));
  EXPECT_EQ(requests[1].url, ruleset_download::geosite_cn_url());
  EXPECT_EQ(requests[1].proxy, std::nullopt);
  EXPECT_EQ(read_file(file), std::string("SRS\x01geosite"));

  // The file was written a moment ago, so its age is near zero and the next connect has nothing to
  // fetch.
  ok("disconnect");
  ASSERT_TRUE(connect_with(Json::object()).contains("ok"));
  run_jobs();
  EXPECT_EQ(http->request_count(), 2u) << "a fresh file is not fetched again";
}

// What the generation for the kernel warned of is in get_status, a rule set a rule names and that has
// no content among it.
TEST_F(ConnectionTest, GetStatusShowsWhatTheGenerationWarnedOf) {
  // The key is absent, not an empty list, as long as nothing was generated.
  EXPECT_FALSE(ok("get_status").contains("generation_warnings"));
  ASSERT_TRUE(call("import_nodes", {{"nodes", Json::array({{{"id", "a"}, {"name", "A"}, {"type", "trojan"},
                                                           {"server", "a.example"}, {"port", 443},
                                                           {"password", "pw"}}})}})
                  .contains("ok"));
  // No content for this set was ever stored, and the rule is accepted all the same. The gap comes
  // to light when the configuration is generated.
  ASSERT_TRUE(call("upsert_rule", {{"rule", {{"id", "r"}, {"type", "rule_set"}, {"value", "GeoSite-Netflix"},
                                             {"action", "proxy"}}}})
                  .contains("ok"));
  ASSERT_TRUE(connect_with(Json::object()).contains("ok"));
  Json warnings = ok("get_status")["generation_warnings"];
  ASSERT_TRUE(warnings.is_array()) << warnings.dump();
  bool named = false;
  // Looks for the set's name in any of the warnings, so neither their wording nor their order
  // matters.
  for (const Json& w : warnings) named = named || w.get<std::string>().find("GeoSite-Netflix") != std::string::npos;
  EXPECT_TRUE(named) << warnings.dump();

  // The warnings belong to the configuration in use. After a connect with one handed in, those of
  // the earlier generation must be gone.
  ok("disconnect");
  ASSERT_TRUE(connect_config().contains("ok"));
  EXPECT_FALSE(ok("get_status").contains("generation_warnings")) << "a given configuration was not generated";
}

}  // namespace
}  // namespace zephlin::test
