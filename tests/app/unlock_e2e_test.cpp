// Unlock detection through zephlin-invoke: the kernel runs the node for each probe, the
// services answer from a loopback server, and the result becomes the strategy "解锁优选".
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <thread>

#include "app/invoke_session.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"
#include "support/public_service_stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {
using Json = nlohmann::json;

// Runs the zephlin-invoke binary against loopback services and a loopback proxy, with the data,
// configuration and kernel copy all under one temporary directory. The constructor puts the kernel
// in place, session() starts the program on it, and the test then imports nodes, detects, polls
// and applies the result in that order, since each step reads what the one before it stored.
class UnlockE2E : public ::testing::Test {
 protected:
  UnlockE2E()
      : services(unlock_service_routes) {
    // copy_file does not create parent directories and throws if it fails, so the kernel folder
    // has to exist first.
    std::filesystem::create_directories(dir / "kernel");
    std::filesystem::copy_file(ZEPHLIN_KERNEL_PATH, dir / "kernel" / "zephlin-core");
  }

  // The unlock base uses the name localhost instead of an address because the kernel sends private
  // addresses direct, and such probes would never reach the node that counts them. LANGUAGE goes
  // with the Chinese texts compared below.
  std::unique_ptr<InvokeSession> session() {
    return std::make_unique<InvokeSession>(
        std::vector<std::string>{std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", "--data-dir",
                                 (dir / "data").string(), "--secret-store", "file", "--allow-loopback-downloads",
                                 "--public-service", "unlock=http://localhost:" + std::to_string(services.port()), "--public-service",
                                 "ip-echo=" + services.url("/echo"), "--public-service", "ip-geo=" + services.url("/geo")},
        std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (dir / "config").string()},
                                           {"ZEPHLIN_KERNEL", (dir / "kernel" / "zephlin-core").string()},
                                           {"LANGUAGE", "zh_CN"}});
  }

  TempDir dir;
  LoopbackProxy node;  // the node the kernel's only exit goes through
  LoopbackHttpServer services;
};

TEST_F(UnlockE2E, DetectsThroughTheKernelAndAppliesTheStrategy) {
  auto s = session();
  // A refusal here is a successful call whose answer carries an error field, which is why ok() is
  // used.
  EXPECT_EQ(s->ok("start_unlock_detect", {{"input", Json::object()}})["error"], "没有已导入的节点");
  // Both nodes point at the same port, so one proxy sees the probes of both.
  Json nodes = Json::array({{{"id", "n1"}, {"name", "Node A"}, {"type", "socks"}, {"server", "127.0.0.1"}, {"port", node.port()}},
                            {{"id", "n2"}, {"name", "Node B"}, {"type", "socks"}, {"server", "127.0.0.1"}, {"port", node.port()}}});
  ASSERT_TRUE(s->call("import_nodes", {{"nodes", nodes}}).contains("ok"));
  // An empty nodeIds list is not the same as a missing one: it selects nothing and gets its own
  // message.
  EXPECT_EQ(s->ok("start_unlock_detect", {{"input", {{"nodeIds", Json::array()}}}})["error"], "没有匹配的节点");

  // The unknown id is dropped without failing the request, so three ids give a total of 2.
  Json started = s->ok("start_unlock_detect", {{"input", {{"nodeIds", {"n2", "n1", "gone"}}}}});
  EXPECT_EQ(started["ok"], true);
  EXPECT_EQ(started["started"], true);
  EXPECT_EQ(started["job"]["total"], 2);
  EXPECT_EQ(started["services"].size(), 25u);
  // The first job may already be over when this call arrives, so the refusal is checked only while
  // a job is reported as running.
  Json again = s->ok("start_unlock_detect", {{"input", Json::object()}});
  if (again["job"]["running"] == true) {
    EXPECT_EQ(again["started"], false);
    EXPECT_EQ(again["error"], "已有检测任务在进行中");
  }

  Json job;
  // Sleeps for at most 600 x 100 ms, one minute, plus the time of the calls themselves.
  for (int i = 0; i < 600; ++i) {
    job = s->ok("get_unlock_detect_status")["job"];
    if (job["running"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(job["running"], false) << job.dump();
  EXPECT_EQ(job["done"], 2);
  // The size is asserted first because the loop below would pass without checking anything on an
  // empty list.
  ASSERT_EQ(job["results"].size(), 2u) << job.dump();
  EXPECT_FALSE(job.contains("error")) << job.dump();
  for (const auto& row : job["results"]) {
    EXPECT_EQ(row["services"]["Netflix"], "受限") << row.dump();
    EXPECT_EQ(row["services"]["Disney+"], "解锁");
    EXPECT_EQ(row["services"]["OpenAI"], "解锁");
    EXPECT_EQ(row["services"]["Bilibili TW"], "解锁");
    EXPECT_EQ(row["services"]["Gemini"], "解锁");
    // This address is from a range reserved for documentation, so it cannot be the real exit of
    // the machine running the test.
    EXPECT_EQ(row["ip"], "203.0.113.9");
    EXPECT_EQ(row["country"], "测试国");
  }
  // The probes went out through the node (by name: the kernel sends private addresses direct); no probe
  // configuration is left behind.
  EXPECT_GE(node.targets().size(), 50u);
  // rfind with position 0 is a prefix test: it gives 0 for a name starting with unlock- and npos
  // for others. The iterator throws if the runtime directory does not exist.
  for (const auto& e : std::filesystem::directory_iterator(dir / "data" / "runtime"))
    EXPECT_EQ(e.path().filename().string().rfind("unlock-", 0), std::string::npos) << e.path();

  // The repeated n2 counts once, so three ids give applied 2.
  Json applied = s->ok("apply_unlock_result", {{"input", {{"nodeIds", {"n2", "n1", "n2"}}, {"mode", "selector"}}}});
  EXPECT_EQ(applied, (Json{{"ok", true}, {"applied", 2}, {"mode", "selector"}, {"connected", false}, {"kernel", {{"reloaded", false}}}}));
  Json settings = s->ok("get_settings");
  // The group reads n1, n2 although the request named n2 first.
  EXPECT_EQ(settings["strategyGroup"], (Json{"n1", "n2"}));
  EXPECT_EQ(settings["strategyMode"], "selector");
  const std::string id = settings["currentStrategyId"];
  EXPECT_EQ(id.rfind("unlock-", 0), 0u);
  bool found = false;
  const Json strategies = s->ok("get_strategies")["strategies"];
  for (const auto& st : strategies)
    if (st["id"] == id) found = st["name"] == "解锁优选" && st["kind"] == "selector" && st["members"].size() == 2;
  EXPECT_TRUE(found) << strategies.dump();
  EXPECT_EQ(s->ok("apply_unlock_result", {{"input", {{"nodeIds", Json::array()}}}})["error"], "未指定节点");
  // Leaving nodeIds out fails the call itself with err, unlike the empty list above, which is
  // answered with an error field.
  EXPECT_TRUE(s->call("apply_unlock_result", {{"input", {{"mode", "urltest"}}}}).contains("err"));
  EXPECT_EQ(s->finish(), 0);
}

}  // namespace
}  // namespace zephlin::test
