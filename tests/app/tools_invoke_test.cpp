// The system, configuration, DNS and report tools through zephlin-invoke on a data folder of their
// own, with the desktop's proxy settings in a private keyfile and the kernel found the way
// the kernel manager finds it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "app/invoke_session.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {
using Json = nlohmann::json;

class ToolsInvoke : public ::testing::Test {
 protected:
  ToolsInvoke() {
    std::filesystem::create_directories(dir / "kernel");
    std::filesystem::copy_file(ZEPHLIN_KERNEL_PATH, dir / "kernel" / "zephlin-core");
  }
  std::unique_ptr<InvokeSession> session() {
    return std::make_unique<InvokeSession>(
        std::vector<std::string>{std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", "--data-dir",
                                 (dir / "data").string(), "--secret-store", "file"},
        std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (dir / "config").string()},
                                           {"GSETTINGS_BACKEND", "keyfile"},
                                           {"ZEPHLIN_KERNEL", (dir / "kernel" / "zephlin-core").string()},
                                           {"LANGUAGE", "zh_CN"}});
  }
  TempDir dir;
};

TEST_F(ToolsInvoke, EveryToolAnswers) {
  // Settings another version left with the two ports on one number (the settings commands refuse that).
  std::filesystem::create_directories(dir / "data");
  std::ofstream(dir / "data" / "settings.json") << R"({"mixedPort": 7890, "clashPort": 7890})";
  auto s = session();
  Json caps = s->ok("get_capabilities");
  // The kernel's version, as the kernel information tells it.
  EXPECT_EQ(caps["core_version"], s->ok("get_core_info")["core"]["version"]);
  EXPECT_NE(caps["core_version"], "1.0.8");
  EXPECT_TRUE(caps["is_admin"].is_boolean());
  EXPECT_EQ(s->call("is_port_available", {{"port", 0}})["err"], "port 必须在 1-65535 之间");
  EXPECT_TRUE(s->ok("get_local_ip_addresses").is_array());
  EXPECT_EQ(s->call("open_url", {{"url", "file:///etc/passwd"}})["err"], "仅允许打开 http/https 链接");

  Json check = s->ok("check_config");
  ASSERT_EQ(check["items"].size(), 11u);
  EXPECT_EQ(check["items"][3]["detail"], "sing-box 二进制存在: " + (dir / "kernel" / "zephlin-core").string());
  EXPECT_EQ(check["items"][4]["detail"], "Clash API 端口与代理端口冲突");
  EXPECT_EQ(s->ok("fix_config")["fixed"], (Json{"clashPort → 9090"}));
  EXPECT_EQ(s->ok("get_settings")["clashPort"], 9090);

  Json memory = s->ok("get_process_memory");
  EXPECT_GT(memory["details"]["main"].get<double>(), 0.0);
  EXPECT_EQ(s->ok("get_dns_log"), (Json{{"ok", true}, {"logs", Json::array()}}));
  Json leak = s->ok("dns_leak_test");
  EXPECT_EQ(leak["passed"], false);
  EXPECT_EQ(leak["items"].size(), 4u);
  EXPECT_EQ(s->ok("get_migration_report"), (Json{{"ok", true}, {"migration", nullptr}}));
  ASSERT_TRUE(s->call("parse_subscription_text", {{"text", "socks://MTI3LjAuMC4xOjEwODA=#One"}}).contains("ok"));
  Json report = s->ok("get_migration_report")["migration"];
  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(report["kept"], 1);

  Json trace = s->ok("run_trace", {{"target", "127.0.0.1"}});
  EXPECT_EQ(trace["target"], "127.0.0.1");
  EXPECT_EQ(trace["hops"][1]["v"], "127.0.0.1 → 127.0.0.1");
  EXPECT_EQ(trace["hops"][5]["k"], "路径");

  // The proxy switch goes to the private keyfile; clearing puts back what was there.
  EXPECT_EQ(s->ok("apply_system_proxy", {{"host", "127.0.0.1"}, {"port", 7890}}), "Linux GNOME proxy applied");
  EXPECT_EQ(s->ok("clear_system_proxy"), "Linux GNOME proxy cleared");
  EXPECT_TRUE(s->call("apply_system_proxy", {{"host", "-evil"}, {"port", 7890}}).contains("err"));
  EXPECT_EQ(s->call("restart_as_admin")["err"], "没有桌面窗口");
  EXPECT_EQ(s->finish(), 0);
}

}  // namespace
}  // namespace zephlin::test
