// The raw configuration commands: the structural check, where the shown configuration comes from,
// storing and dropping the override, and what the answers say about the kernel.
#include "commands/config/config_raw.hpp"
#include "commands/connection/connection_fixture.hpp"

namespace zephlin::test {
namespace {

using Json = util::Json;

class ConfigRawTest : public ConnectionTest {
 protected:
  // Where the program keeps the override; tests write it directly to imitate a file changed from
  // outside.
  std::filesystem::path file() { return dir / "data" / "custom-config.json"; }
};

// The same cases go through the command and the plain function, which must agree on the errors and
// their order.
TEST_F(ConfigRawTest, StructuralCheckAndItsTexts) {
  struct Case {
    const char* name;
    Json config;
    std::vector<std::string> errors;
  };
  // A key must be present and hold a string, but the string may be empty. In the last case element
  // 0 is a number and gets one error, then checking goes on to element 1, whose numeric type
  // counts as missing and whose tag is absent, making three errors.
  const Case cases[] = {
      {"empty outbounds", {{"outbounds", Json::array()}}, {}},
      {"empty strings pass", {{"outbounds", {{{"type", ""}, {"tag", ""}}}}}, {}},
      {"no outbounds", Json::object(), {"缺少 outbounds 数组"}},
      {"outbounds not a list", {{"outbounds", Json::object()}}, {"缺少 outbounds 数组"}},
      {"a text", "{\"outbounds\": []}", {"配置必须是 JSON 对象"}},
      {"null", nullptr, {"配置必须是 JSON 对象"}},
      {"bad elements", {{"outbounds", {1, {{"type", 5}}}}},
       {"outbounds[0] 必须是对象", "outbounds[1] 缺少 type", "outbounds[1] 缺少 tag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An invalid configuration is still a successful answer: ok stays true and only valid turns
    // false.
    EXPECT_EQ(ok("validate_config_raw", {{"config", c.config}}),
              (Json{{"errors", c.errors}, {"ok", true}, {"valid", c.errors.empty()}}));
    EXPECT_EQ(commands::config::check_raw_config(c.config), c.errors);
  }
  // Applying the same bad document is an error instead, with the texts joined by "; " behind one
  // prefix.
  EXPECT_EQ(err("apply_config_raw", {{"config", {{"outbounds", {1, {{"type", 5}}}}}}}),
            "配置验证失败：outbounds[0] 必须是对象; outbounds[1] 缺少 type; outbounds[1] 缺少 tag");
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing written";
  // Leaving config out fails while the arguments are read, unlike the null above, which reaches
  // the structural check.
  EXPECT_NE(err("validate_config_raw").find("missing required key config"), std::string::npos);
}

TEST_F(ConfigRawTest, SourcePrecedenceRunningThenCustomThenGenerated) {
  EXPECT_EQ(ok("get_config_raw")["source"], "generated");
  // An object without outbounds, a list and text that does not parse: none is usable as an
  // override, so the generated document is shown, recognised by its route.
  for (const char* text : {"{}", "[1]", "not json"}) {
    write_file(file(), text);
    Json shown = ok("get_config_raw");
    EXPECT_EQ(shown["source"], "generated") << text;
    EXPECT_TRUE(shown["config"].contains("route")) << text;
  }
  std::filesystem::remove(file());

  // Stored while disconnected: sorted keys, two-space indentation, no final newline.
  const Json custom = kernel_config(7100);
  EXPECT_EQ(ok("apply_config_raw", {{"config", custom}}), "配置已保存，重新连接后生效");
  EXPECT_EQ(read_file(file()), custom.dump(2));
  EXPECT_EQ(ok("get_config_raw"), (Json{{"config", custom}, {"ok", true}, {"source", "custom"}}));

  // Connected on it: the running document is shown even with another override on disk.
  ASSERT_TRUE(connect_with(Json::object()).contains("ok"));
  // The file now says 7200 while the kernel was started on 7100, so the port in the answer tells
  // which document is shown.
  write_file(file(), kernel_config(7200).dump());
  Json running = ok("get_config_raw");
  EXPECT_EQ(running["source"], "running");
  EXPECT_EQ(running["config"]["inbounds"][0]["listen_port"], 7100);
  ok("disconnect");
  // With no kernel running, the file on disk counts again.
  EXPECT_EQ(ok("get_config_raw")["source"], "custom");
}

TEST_F(ConfigRawTest, AnOverrideTheKernelRefusesIsReportedNeverReplaced) {
  write_file(file(), kernel_config().dump());
  // Scripts the result of the next kernel run, here the check made by get_config_raw: exit code 1
  // with the reason on stderr.
  runner->push_output(1, "", "FATAL[0000] decode config: outbounds[1]: unknown outbound type");
  Json shown = ok("get_config_raw");
  EXPECT_EQ(shown["source"], "custom");
  EXPECT_EQ(shown["error"], "自定义配置未通过内核检查: FATAL[0000] decode config: outbounds[1]: unknown outbound type");

  // Connect starts the kernel on it once; the kernel's refusal at start is the answer.
  kernel_ports->closed_probes = 1;
  sleeper.on_sleep = [&](long long) {
    auto child = runner->last_child();
    // The hook may run again after the kernel has exited, and must not end it twice.
    if (!child->running()) return;
    child->emit_stderr("FATAL[0000] decode config: outbounds[1]: unknown outbound type");
    child->exit({1, 0});
  };
  const std::string refused = err("connect", {{"input", Json::object()}});
  EXPECT_EQ(refused, "自定义配置（custom-config.json）未被内核接受: sing-box 启动后立即退出: FATAL[0000] decode config: "
                     "outbounds[1]: unknown outbound type；可在配置页重置为自动生成配置");
  ASSERT_EQ(runner->spawn_calls().size(), 1u) << "no kernel started on the generated document instead";
  EXPECT_TRUE(std::filesystem::exists(file())) << "the override stays";
}

// Each document the kernel's check refuses is answered with the kernel's words and never saved.
TEST_F(ConfigRawTest, ApplyRefusesWhatTheKernelRefuses) {
  struct Case {
    const char* name;
    Json config;
    const char* kernel_says;
  };
  // Sets one top-level key on a configuration that is otherwise acceptable, so the refusal can
  // concern that key alone.
  auto with = [](const char* key, Json value) {
    Json c = kernel_config();
    c[key] = std::move(value);
    return c;
  };
  Json teleport = kernel_config();
  teleport["outbounds"].push_back({{"type", "teleport"}, {"tag", "t"}});
  const Case cases[] = {
      {"unknown field", with("bogus", 1), "FATAL[0000] decode config: bogus: json: unknown field \"bogus\""},
      {"unknown outbound type", teleport, "FATAL[0000] decode config: outbounds[1]: unknown outbound type: teleport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal is scripted, so the case tests how the kernel's words are passed on, not how the
    // kernel judges the document.
    runner->push_output(1, "", c.kernel_says);
    EXPECT_EQ(err("apply_config_raw", {{"config", c.config}}), std::string("配置验证失败：内核检查未通过: ") + c.kernel_says);
    EXPECT_FALSE(std::filesystem::exists(file())) << "nothing saved";
    const auto calls = runner->run_calls();
    // Stops the test here if nothing ran, since back() on an empty list is undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().argv.at(1), "check") << "the kernel's check was asked";
  }
  // A tag that names nothing passes the kernel's check (it fails only the start): refused before
  // save with the path of the reference, without asking the kernel.
  const auto checks = runner->run_calls().size();
  Json dangling = kernel_config();
  dangling["route"]["final"] = "nowhere";
  // Element 1 of kernel_config's outbounds is the selector "proxy". Its new list holds "direct",
  // which exists, at 0 and "gone", which does not, at 1, hence the path outbounds[1].outbounds[1].
  dangling["outbounds"][1]["outbounds"] = {"direct", "gone"};
  // Both dangling tags are reported together, the outbound's before the route's.
  const char* says = "outbounds[1].outbounds[1] 指向不存在的出站「gone」; route.final 指向不存在的出站「nowhere」";
  EXPECT_EQ(ok("validate_config_raw", {{"config", dangling}}), (Json{{"errors", {"outbounds[1].outbounds[1] 指向不存在的出站「gone」",
                                                                            "route.final 指向不存在的出站「nowhere」"}},
                                                                {"ok", true}, {"valid", false}}));
  EXPECT_EQ(err("apply_config_raw", {{"config", dangling}}), std::string("配置验证失败：") + says);
  EXPECT_FALSE(std::filesystem::exists(file())) << "a configuration with a dangling tag is refused before save";
  EXPECT_EQ(runner->run_calls().size(), checks);
  // A stored override stays as it was when a new one is refused.
  EXPECT_EQ(ok("apply_config_raw", {{"config", kernel_config(7300)}}), "配置已保存，重新连接后生效");
  (void)err("apply_config_raw", {{"config", dangling}});
  // Still port 7300: the refused document did not touch the stored one.
  EXPECT_EQ(Json::parse(read_file(file())), kernel_config(7300));
}

TEST_F(ConfigRawTest, ApplyAndResetWhileConnectedFollowTheRestart) {
  write_file(file(), kernel_config(7001).dump());
  ASSERT_TRUE(connect_with(Json::object()).contains("ok"));

  // Applying the document the kernel already runs gets the plain saved answer; the change from
  // 7001 to 7002 on the next line is what brings a hot reload.
  EXPECT_EQ(ok("apply_config_raw", {{"config", kernel_config(7001)}}), "配置已保存，重新连接后生效") << "unchanged";
  EXPECT_EQ(ok("apply_config_raw", {{"config", kernel_config(7002)}}), "配置已保存并已热重载生效");
  // This is the document written for the kernel, not the stored override, so it shows that the
  // reload used the new port.
  EXPECT_EQ(Json::parse(read_file(dir / "data" / "runtime" / "config.json"))["inbounds"][0]["listen_port"], 7002);

  // Saving comes before the restart, so a kernel that cannot start turns the answer into an error
  // but leaves 7003 stored.
  runner->set_spawn_failure("boom");
  EXPECT_EQ(err("apply_config_raw", {{"config", kernel_config(7003)}}),
            "配置已保存，但内核重启失败：重启 sing-box 失败: 启动 sing-box 失败: boom");
  EXPECT_EQ(Json::parse(read_file(file()))["inbounds"][0]["listen_port"], 7003) << "the stored file stays";

  // Reconnected on it, then dropped: the generated configuration replaces it.
  runner->set_spawn_failure(std::nullopt);
  // Set by hand after the failed restart, so that connect begins from a disconnected state.
  st().set_connection_state(ConnectionState::disconnected);
  ASSERT_TRUE(connect_with(Json::object()).contains("ok"));
  EXPECT_EQ(ok("reset_config_raw"), "已重置为自动生成配置并热重载");
  EXPECT_FALSE(std::filesystem::exists(file()));
  // kernel_config has no dns section, so finding one proves that the generated document took over.
  EXPECT_TRUE(Json::parse(read_file(dir / "data" / "runtime" / "config.json")).contains("dns"));
  EXPECT_EQ(ok("reset_config_raw"), "已重置为自动生成配置") << "no file, nothing changed";

  set_setting("mixedPort", 7555);  // the generated document changes, so the re-apply restarts
  runner->set_spawn_failure("boom");
  EXPECT_EQ(err("reset_config_raw"), "已重置为自动生成配置，但内核重启失败：重启 sing-box 失败: 启动 sing-box 失败: boom");
  ok("disconnect");
  runner->set_spawn_failure(std::nullopt);
  // With nothing connected there is no kernel to restart, so the answer mentions no reload.
  EXPECT_EQ(ok("reset_config_raw"), "已重置为自动生成配置") << "disconnected";
}

}  // namespace
}  // namespace zephlin::test
