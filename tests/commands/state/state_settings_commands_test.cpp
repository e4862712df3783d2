/*
 * Drives the settings, state and secret commands through a headless program whose credential store
 * and autostart service are fakes. A test sends JSON text and compares the answer, then looks at
 * the settings store or the fakes to see what the command left behind. The fixture shares the
 * fakes with the program, so a test can count their calls or make the next one fail.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/headless.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "support/test_services.hpp"
#include "support/fake_autostart.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/temp_dir.hpp"

namespace zephlin {
namespace {
using util::Json;

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    AppServices s = test::test_services(dir.path());
    s.secrets = secrets;
    s.autostart = autostart;
    s.languages = [] { return std::vector<std::string>{"zh-CN"}; };
    h = std::make_unique<app::Headless>(std::move(s));
  }
  // Args must be valid JSON, as parse throws otherwise. The answer comes back as compact text, so
  // a test can compare it whole, key order included.
  std::string call(const std::string& cmd, const std::string& args) {
    return util::dump_compact(h->call(cmd, Json::parse(args)));
  }
  // Declared first, so the directory exists before the program is built and outlives it.
  test::TempDir dir;
  std::shared_ptr<test::FakeSecretBackend> secrets = std::make_shared<test::FakeSecretBackend>();
  std::shared_ptr<test::FakeAutostart> autostart = std::make_shared<test::FakeAutostart>();
  std::unique_ptr<app::Headless> h;
};

TEST_F(CommandsTest, UpdateSettingsPortChecks) {
  struct Case {
    const char* patch;
    const char* error;  // empty: succeeds
  };
  // The cases share one store and run in order, so an accepted patch stays in force. LAN sharing
  // starts on port 7891 and the Clash API on 9090, as the first and sixth cases show. A port must
  // be a JSON integer: 9090.0 is refused. Ports sent together are checked together, so mixedPort
  // 9090 passes once clashPort moves to 7890 in the same patch.
  const Case cases[] = {
      {R"({"mixedPort": 7891})", "混合端口与局域网代理端口不能相同（本机代理与局域网代理需使用不同端口）"},
      {R"({"clashPort": 0})", "Clash API 端口必须在 1-65535 之间"},
      {R"({"clashPort": 70000})", "Clash API 端口必须在 1-65535 之间"},
      {R"({"clashPort": "9090"})", "Clash API 端口必须在 1-65535 之间"},
      {R"({"clashPort": 9090.0})", "Clash API 端口必须在 1-65535 之间"},
      {R"({"mixedPort": 9090})", "混合端口与 Clash API 端口不能相同"},
      {R"({"lanSharePort": 9090})", "Clash API 端口与局域网代理端口不能相同"},
      {R"({"mixedPort": null})", "混合端口必须在 1-65535 之间"},
      {R"([1])", "设置的修改必须是一个 JSON 对象"},
      {R"({"mixedPort": 9090, "clashPort": 7890})", ""},
      {R"({"theme": "dark"})", ""},
      // A choice of a node that does not exist is refused when it is set; clearing it is not.
      {R"({"selectedNodeId": "ghost"})", "设置项 selectedNodeId 指向不存在的节点: ghost"},
      {R"({"selectedNodeId": null})", ""},
  };
  for (const auto& c : cases) {
    Json before = h->state().settings_store->get();
    Json out = Json::parse(call("update_settings", std::string(R"({"patch":)") + c.patch + "}"));
    if (*c.error) {
      EXPECT_EQ(out["err"], c.error) << c.patch;
      EXPECT_EQ(h->state().settings_store->get(), before) << "a refused patch changes nothing";
    } else {
      EXPECT_EQ(out["ok"]["ok"], true) << c.patch;
      // The answer carries the full settings, not just the patched keys, so adding or removing a
      // setting changes this number.
      EXPECT_EQ(out["ok"]["settings"].size(), 56u);
    }
  }
  // No patch above names autoStart, so the service must not have been called.
  EXPECT_EQ(autostart->enable_calls + autostart->disable_calls, 0);
}

TEST_F(CommandsTest, AutostartKeptInStep) {
  EXPECT_EQ(Json::parse(call("update_settings", R"({"patch":{"autoStart":true}})"))["ok"]["ok"], true);
  EXPECT_TRUE(autostart->enabled);
  int enables = autostart->enable_calls;
  EXPECT_EQ(Json::parse(call("update_settings", R"({"patch":{"autoStart":true}})"))["ok"]["ok"], true);
  EXPECT_EQ(autostart->enable_calls, enables) << "already enabled: nothing to do";
  // The failure is the command's error, yet the new value is already in the settings.
  autostart->fail_disable = "permission denied";
  EXPECT_EQ(Json::parse(call("update_settings", R"({"patch":{"autoStart":false}})"))["err"],
            "自启动设置失败: permission denied");
  EXPECT_EQ(h->state().settings_store->get()["autoStart"], false) << "the settings stay saved";
}

TEST_F(CommandsTest, StateStatusAndSelection) {
  EXPECT_EQ(call("get_state", "{}"),
            R"({"ok":{"connected":false,"kernel_running":false,"connection_state":"disconnected","node":null,"selected_node_id":null,"last_error":null,"active_groups":[],"tun_active":false}})");
  // A node that is not there is not selected.
  EXPECT_EQ(call("select_node", R"({"nodeId":"no-such-node"})"), R"({"err":"节点不存在: no-such-node"})");
  EXPECT_EQ(h->state().settings_store->get()["selectedNodeId"], nullptr);
  Json st = Json::parse(call("get_state", "{}"))["ok"];
  EXPECT_EQ(st["node"], nullptr);
  // Set directly, as no kernel runs here. The status answer wraps the bare error text in an object
  // with a code and a retry flag.
  h->state().set_connection_state(ConnectionState::failed);
  h->state().set_last_error("内核退出");
  EXPECT_EQ(call("get_status", "{}"),
            R"({"ok":{"ok":false,"service":"zephlin-desktop","kernel":"sing-box","kernel_running":false,"connected":false,"status":"failed","message":null,"last_error":{"code":"KERNEL_ERROR","message":"内核退出","retryable":true}}})");
}

TEST_F(CommandsTest, SecretCommands) {
  // A key that was never set is no error: reading it gives null and deleting it succeeds.
  EXPECT_EQ(call("get_secret", R"({"key":"never"})"), R"({"ok":null})");
  EXPECT_EQ(call("delete_secret", R"({"key":"never"})"), R"({"ok":null})");
  EXPECT_EQ(call("set_secret", R"({"key":"front:k","value":"值"})"), R"({"ok":null})");
  EXPECT_EQ(call("get_secret", R"({"key":"front:k"})"), R"({"ok":"值"})");
  EXPECT_EQ(call("secrets_available", "{}"), R"({"ok":true})");
  // A failing backend is an error with its text, so it can be told from an absent key.
  secrets->fail_get = "Couldn't access platform secure storage: gone";
  EXPECT_EQ(call("get_secret", R"({"key":"front:k"})"),
            R"({"err":"读取凭据失败: Couldn't access platform secure storage: gone"})");
  // Reads and writes both fail now; availability is then answered as false, not as an error.
  secrets->fail_set = "Platform secure storage failure: no";
  EXPECT_EQ(call("secrets_available", "{}"), R"({"ok":false})");
}

}  // namespace
}  // namespace zephlin
