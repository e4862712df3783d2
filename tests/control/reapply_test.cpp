// Re-apply while connected (reload_config and the edits that end in one), and which changes the kernel
// takes live.
#include <httplib.h>

#include <mutex>

#include "commands/connection/connection_fixture.hpp"
#include "control/connection_control/connection_control.hpp"
#include "support/loopback_http_server.hpp"

namespace zephlin::test {
namespace {

using Json = util::Json;

class ReapplyTest : public ConnectionTest {
 protected:
  // Writes the override before connecting, so the kernel's first start already uses it and later
  // edits are compared with it. A failed ASSERT_TRUE returns from this helper only; the calling
  // test goes on.
  void connect_with_override(const Json& config) {
    write_file(dir / "data" / "custom-config.json", config.dump());
    ASSERT_TRUE(connect_with(Json::object()).contains("ok"));
    // Reading the events also clears them, so those from connecting do not turn up in a test's
    // first comparison.
    taken_events();
  }
};

TEST_F(ReapplyTest, OutcomesOfAnEdit) {
  // Not connected: nothing happens.
  for (auto s : {ConnectionState::disconnected, ConnectionState::connecting, ConnectionState::disconnecting,
                 ConnectionState::failed}) {
    // The state is set by hand with no kernel running; the refusal must come from the state alone.
    st().set_connection_state(s);
    EXPECT_FALSE(connection_control::apply_config_change(nullptr, st()));
    EXPECT_EQ(err("reload_config"), "当前未连接，无法热重载");
  }
  // The loop ends in the failed state, so this puts the test back at a plain starting point before
  // it connects.
  st().set_connection_state(ConnectionState::disconnected);
  EXPECT_TRUE(taken_events().empty());

  connect_with_override(kernel_config(7001));
  // Kept so that the test can still ask about the first process after a restart has put another in
  // its place.
  auto first = runner->last_child();
  // Unchanged: the kernel is left alone and the answer says why nothing was reloaded.
  EXPECT_EQ(ok("reload_config"), (Json{{"ok", true}, {"reason", "config_unchanged"}, {"reloaded", false}}));
  EXPECT_EQ(taken_events(), std::vector<std::string>{R"(zephlin://kernel {"reason":"config_unchanged","reloaded":false})"});
  EXPECT_TRUE(first->running());

  // Changed: restarted with the new configuration.
  write_file(dir / "data" / "custom-config.json", kernel_config(7002).dump());
  EXPECT_EQ(ok("reload_config"), (Json{{"ok", true}, {"reloaded", true}}));
  EXPECT_EQ(taken_events(), std::vector<std::string>{R"(zephlin://kernel {"reloaded":true})"});
  EXPECT_FALSE(first->running());
  // One spawn for the connect and one for the restart; the unchanged reload in between added none.
  EXPECT_EQ(runner->spawn_calls().size(), 2u);
  Json running = Json::parse(read_file(dir / "data" / "runtime" / "config.json"));
  EXPECT_EQ(running["inbounds"][0]["listen_port"], 7002);

  // A restart that fails: state failed, proxy put back, both events so the front end stops showing connected.
  write_file(dir / "data" / "custom-config.json", kernel_config(7003).dump());
  // Needs the changed port written just above: with an unchanged configuration the reload would
  // answer early and never reach the spawn.
  runner->set_spawn_failure("boom");
  EXPECT_EQ(err("reload_config"), "重启 sing-box 失败: 启动 sing-box 失败: boom");
  EXPECT_EQ(st().connection_state(), ConnectionState::failed);
  // The command's error and the stored one carry the restart prefix, while the kernel event below
  // holds only the inner message.
  EXPECT_EQ(st().last_error(), "重启 sing-box 失败: 启动 sing-box 失败: boom");
  EXPECT_EQ(taken_events(), (std::vector<std::string>{R"(zephlin://kernel {"error":"启动 sing-box 失败: boom","reloaded":false})",
                                                      R"(zephlin://connection {"status":"failed"})"}));
  // The system proxy must not go on pointing at a kernel that is no longer running, so restoring
  // it has to be the last proxy call.
  EXPECT_EQ(proxy->calls().back(), "restore");
}

TEST_F(ReapplyTest, BlockInspectionForcesDebugAndRestarts) {
  connect_with_override(kernel_config());
  Json r = ok("set_block_inspect", Json{{"enabled", true}});
  EXPECT_EQ(r, (Json{{"enabled", true}, {"ok", true}, {"reloaded", true}}));
  // The override stays in use, and the debug level is laid over it in the configuration the kernel
  // runs with.
  EXPECT_EQ(kernel().current_config()->at("log")["level"], "debug");
  // Asking again produces the same configuration, so there is nothing to restart for.
  EXPECT_EQ(ok("set_block_inspect", Json{{"enabled", true}})["reloaded"], false) << "already debug";
  // A string is rejected and not read as true. Only the start of the message is compared.
  EXPECT_EQ(err("set_block_inspect", Json{{"enabled", "yes"}}).rfind("invalid args `enabled`", 0), 0u);
}

TEST_F(ReapplyTest, AnOverrideThatIsNotAnObjectGivesWayToTheGeneratedConfiguration) {
  connect_with_override(kernel_config());
  write_file(dir / "data" / "custom-config.json", "{}");
  EXPECT_EQ(ok("reload_config"), (Json{{"ok", true}, {"reloaded", true}}));
  // An empty object counts as no override, so the reload builds the configuration from the stores,
  // recognised here by its outbounds.
  Json generated = *kernel().current_config();
  EXPECT_TRUE(generated.contains("outbounds")) << generated.dump();
  // Neither text is a usable override, so both lead to the same generated configuration that "{}"
  // gave. Hence the answer is config_unchanged and not an error, and the connection stays up.
  for (const char* text : {"[1]", "not json"}) {
    write_file(dir / "data" / "custom-config.json", text);
    EXPECT_EQ(ok("reload_config"), (Json{{"ok", true}, {"reason", "config_unchanged"}, {"reloaded", false}})) << text;
  }
  EXPECT_EQ(st().connection_state(), ConnectionState::connected);
}

// An override that changes only a selector's pick reaches the kernel through its API: same process,
// the pick on record; when the kernel refuses the switch, the re-apply restarts it instead.
TEST_F(ReapplyTest, APickAloneIsSwitchedLiveAndARefusedSwitchRestarts) {
  // The kernel's API on loopback: it takes the first switch and refuses the second.
  std::mutex m;
  // Filled by the server's handler and read by the test, hence the mutex. Both are declared before
  // the server so that they outlive it.
  std::vector<std::string> puts;
  LoopbackHttpServer api([&](httplib::Server& srv) {
    srv.Put(R"(/proxies/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(m);
      puts.push_back(req.matches[1].str() + " " + req.body);
      // The request is recorded first, so the size is 1 for the first switch, which gets 204, and
      // 2 for the second, which gets 404.
      res.status = puts.size() == 1 ? 204 : 404;
    });
  });
  // Must come before the connect, so that the kernel API is looked for on this server's port.
  set_setting("clashPort", api.port());
  // The two configurations differ in the selector's default and nothing else, which is the
  // condition for a live switch.
  auto with_pick = [](const char* member) {
    Json c = kernel_config(7001);
    c["outbounds"] = Json::array({{{"type", "direct"}, {"tag", "direct"}},
                                  {{"type", "block"}, {"tag", "block"}},
                                  {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"direct", "block"}}, {"default", member}}});
    return c;
  };
  connect_with_override(with_pick("direct"));
  // A baseline, so the checks below count only the spawns caused by the reloads.
  const auto spawns = runner->spawn_calls().size();
  write_file(dir / "data" / "custom-config.json", with_pick("block").dump());
  EXPECT_EQ(ok("reload_config"), (Json{{"ok", true}, {"reason", "selection_switched"}, {"reloaded", false}}));
  EXPECT_EQ(runner->spawn_calls().size(), spawns) << "no restart";
  {
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0], R"(proxy {"name":"block"})");
  }
  // The live switch must also update the configuration on record. Otherwise the next reload would
  // compare with the old pick and switch again instead of answering config_unchanged.
  EXPECT_EQ(kernel().current_config()->at("outbounds")[2]["default"], "block");
  EXPECT_EQ(Json::parse(read_file(dir / "data" / "runtime" / "config.json"))["outbounds"][2]["default"], "block")
      << "the kernel's file holds the pick for a later start";
  EXPECT_EQ(ok("reload_config")["reason"], "config_unchanged");

  write_file(dir / "data" / "custom-config.json", with_pick("direct").dump());
  EXPECT_EQ(ok("reload_config"), (Json{{"ok", true}, {"reloaded", true}}));
  // The 404 for the second switch leads to a restart, one spawn more, and the new pick still takes
  // effect.
  EXPECT_EQ(runner->spawn_calls().size(), spawns + 1);
  EXPECT_EQ(kernel().current_config()->at("outbounds")[2]["default"], "direct");
}

// Only selectors' "default" differing is a change the kernel can take live; anything else is not.
TEST(SelectionOnlyChange, Table) {
  // The log and route sections are fixed, so two documents built here can differ in their
  // outbounds alone.
  auto doc = [](Json outbounds) {
    return Json{{"log", {{"level", "info"}}}, {"outbounds", std::move(outbounds)}, {"route", {{"final", "g"}}}};
  };
  const Json a = {{"type", "socks"}, {"tag", "A"}}, b = {{"type", "socks"}, {"tag", "B"}};
  // Without def the key is left out, and the selector's pick is then its first member, A.
  auto sel = [](const char* tag, std::optional<const char*> def) {
    Json g = {{"type", "selector"}, {"tag", tag}, {"outbounds", {"A", "B"}}};
    if (def) g["default"] = *def;
    return g;
  };
  using Picks = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Json running, next;
    std::optional<Picks> want;
  };
  const Json urltest_a = {{"type", "urltest"}, {"tag", "g"}, {"outbounds", {"A", "B"}}};
  // Differs from urltest_a in its interval, a change that the API for picks cannot carry.
  Json urltest_b = urltest_a;
  urltest_b["interval"] = "5m";
  // The pick changes here too, which would be accepted alone; the log level is what rules it out.
  Json other_log = doc({a, b, sel("g", "B")});
  other_log["log"]["level"] = "debug";
  // Each accepted case lists the tag and its new pick. Dropping a default of B gives A, the first
  // member. Identical documents give nullopt and not an empty list, so a caller must check for
  // equality separately: nullopt alone does not mean that a restart is needed.
  const std::vector<Case> cases = {
      {"one pick", doc({a, b, sel("g", "A")}), doc({a, b, sel("g", "B")}), Picks{{"g", "B"}}},
      {"two picks", doc({a, sel("g", "A"), sel("h", "A")}), doc({a, sel("g", "B"), sel("h", "B")}),
       Picks{{"g", "B"}, {"h", "B"}}},
      {"default dropped: the first member", doc({sel("g", "B")}), doc({sel("g", std::nullopt)}), Picks{{"g", "A"}}},
      {"default added", doc({sel("g", std::nullopt)}), doc({sel("g", "B")}), Picks{{"g", "B"}}},
      {"nothing differs", doc({a, sel("g", "A")}), doc({a, sel("g", "A")}), std::nullopt},
      {"a member more", doc({sel("g", "A")}), doc({{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"A", "B", "C"}}, {"default", "B"}}}), std::nullopt},
      {"a node changed too", doc({a, sel("g", "A")}), doc({{{"type", "socks"}, {"tag", "A"}, {"server", "x"}}, sel("g", "B")}), std::nullopt},
      {"an outbound more", doc({a, sel("g", "A")}), doc({a, b, sel("g", "B")}), std::nullopt},
      {"not a selector", doc({urltest_a}), doc({urltest_b}), std::nullopt},
      {"another section changed", doc({a, b, sel("g", "A")}), other_log, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_control::selection_only_change(c.running, c.next), c.want) << c.what;
}

}  // namespace
}  // namespace zephlin::test
