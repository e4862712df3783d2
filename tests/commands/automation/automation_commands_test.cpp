// The automation commands through the dispatch: upserts, duplicates and deletes of profiles, jobs,
// alert rules and channels, running a job, and the alert channel's test send.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/headless.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "support/fixed_clock.hpp"
#include "support/loopback_http_server.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin {
namespace {
using nlohmann::json;

// Sends automation commands through an in-process Headless application and compares the JSON
// answers. The clock stands still at one instant, which makes generated ids and the current day
// predictable. The application is declared last, so it is destroyed while the log, clock and
// directory it was given still exist.
class AutomationCommandsTest : public ::testing::Test {
 protected:
  AutomationCommandsTest() {
    AppServices s = test::test_services(dir.path(), &log);
    s.clock = clock;
    h = std::make_unique<app::Headless>(std::move(s));
  }
  // The answer, or {"err": text}.
  json call(const std::string& cmd, const json& args = json::object()) {
    auto r = json::parse(util::dump_compact(h->call(cmd, args)));
    return r.contains("ok") ? r["ok"] : json{{"err", r["err"]}};
  }
  test::TempDir dir;
  test::RecordingLogger log;
  std::shared_ptr<test::FixedClock> clock = std::make_shared<test::FixedClock>(test::FixedClock::at_ms(1'700'000'000'000));
  std::unique_ptr<app::Headless> h;
};

TEST_F(AutomationCommandsTest, ProfilesUpsertDuplicateActivateDelete) {
  auto made = call("upsert_profile", {{"input", {{"name", "Home"}, {"strategy", "s1"}, {"triggers", {{{"type", "wifi"}, {"net", "home"}}}}}}});
  const std::string id = made["profile"]["id"];
  // The id is pf_ followed by the clock's milliseconds in hexadecimal: 1700000000000 is
  // 18bcfe56800.
  EXPECT_EQ(id, "pf_18bcfe56800");
  EXPECT_EQ(made.dump().find(R"("profile":{"active")") != std::string::npos, true) << "keys in byte order";
  // An update without strategy and triggers: the default strategy, the stored triggers.
  auto upd = call("upsert_profile", {{"input", {{"id", id}, {"name", "Home 2"}}}});
  EXPECT_EQ(upd["profile"]["strategy"], "默认代理");
  EXPECT_EQ(upd["profile"]["triggers"].size(), 1u);
  EXPECT_EQ(call("set_active_profile", {{"id", id}}), (json{{"activeProfileId", id}, {"ok", true}}));
  auto dup = call("duplicate_profile", {{"id", id}});
  EXPECT_EQ(dup["profile"]["name"], "Home 2 副本");
  EXPECT_EQ(dup["profile"]["active"], false);
  EXPECT_NE(dup["profile"]["id"], id) << "a second id in the same millisecond is kept apart";
  // An unknown id is not an error for this command: the answer is a null profile.
  EXPECT_EQ(call("duplicate_profile", {{"id", "none"}})["profile"], nullptr);
  // The input may also be an array, read by position as profileId, type and net. Here the missing
  // profile does fail the call.
  EXPECT_EQ(call("add_trigger", {{"input", {"none", "wifi", "x"}}})["err"], "profileId 指向不存在的自动化配置: none");
  call("add_trigger", {{"input", {{"profileId", id}, {"type", "eth"}, {"net", "home"}}}});
  // The wifi trigger from the first upsert and the eth trigger just added share the net home.
  // Deletion goes by net and not by type, so none is left.
  EXPECT_TRUE(call("del_trigger", {{"profileId", id}, {"net", "home"}})["profile"]["triggers"].empty());

  // Bypasses call(), whose sorted keys would hide the declared order checked below.
  auto all = h->call("get_automation", json::object());
  const std::string text = util::dump_compact(all);
  EXPECT_NE(text.find(R"("activeProfile":{"id":")" + id + R"(","name":"Home 2"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("profiles":[{"id":")"), std::string::npos) << "declared order here";
  // Of the original and its copy, the copy remains.
  EXPECT_EQ(call("delete_profile", {{"id", id}})["profiles"].size(), 1u);
  // Deleting the active profile also clears the active one; the copy does not take its place.
  EXPECT_EQ(call("get_automation")["activeProfile"], nullptr);
  EXPECT_EQ(call("get_netsense"), json::parse(R"({"history":[],"matched":null,"net":{"iface":"","ssid":"","type":""},"ok":true})"));
  // A name of the wrong type is refused while the arguments are read. Position 0 means that the
  // message starts with this text.
  EXPECT_EQ(call("upsert_profile", {{"input", {{"name", 1}}}})["err"].get<std::string>().find("invalid args `input`"), 0u);
}

TEST_F(AutomationCommandsTest, JobsUpsertRunAndRefuseNegativeIntervals) {
  // enabled is left out and defaults to true.
  auto j = call("upsert_job", {{"input", {{"name", "每日备份"}, {"when", "0 9 * * 0"}, {"everyHours", 3}}}});
  const std::string id = j["job"]["id"];
  EXPECT_EQ(j["job"]["enabled"], true);
  EXPECT_EQ(call("upsert_job", {{"input", {{"name", "n"}, {"when", "w"}, {"everyHours", -1}}}}),
            (json{{"err", "everyHours 不能为负数"}}));
  EXPECT_EQ(call("run_job", {{"id", id}}), (json{{"ok", true}, {"result", "任务「每日备份」已执行"}}));
  // An upsert with an id replaces what the caller can set: everyHours is missing here, so the
  // earlier 3 becomes 0. Only the record of the last run survives.
  auto kept = call("upsert_job", {{"input", {{"id", id}, {"name", "每日备份"}, {"when", "w"}, {"enabled", false}}}});
  EXPECT_EQ(kept["job"]["last_result"], "任务「每日备份」已执行") << "the last run carries over";
  EXPECT_EQ(kept["job"]["every_hours"], 0);
  // A disabled or unknown job gives a normal answer with ok false, whereas the negative interval
  // above gave err.
  EXPECT_EQ(call("run_job", {{"id", id}}), (json{{"ok", false}, {"result", "任务「每日备份」已禁用"}}));
  EXPECT_EQ(call("run_job", {{"id", "none"}}), (json{{"ok", false}, {"result", "任务不存在"}}));
  // Three runs were requested, but the disabled and the unknown one do not count.
  EXPECT_EQ(call("get_automation")["todayAutoActions"], 1);
  // The refused upsert stored nothing and the second valid one updated the same job, so there is
  // one.
  EXPECT_EQ(call("get_jobs")["jobs"].size(), 1u);
  EXPECT_TRUE(call("delete_job", {{"id", id}})["jobs"].empty());
}

TEST_F(AutomationCommandsTest, AlertRulesChannelsAndTheTestSend) {
  // Rules are told apart by id, so two with the same name, made at the same instant, both stay.
  auto r1 = call("add_alert_rule", {{"input", {{"name", "r"}}}});
  auto r2 = call("add_alert_rule", {{"input", {{"name", "r"}}}});
  EXPECT_EQ(r1["rule"]["detail"], "自定义告警规则");
  EXPECT_NE(r1["rule"]["id"], r2["rule"]["id"]);
  call("add_alert_channel", {{"input", {{"name", "c"}, {"type", "webhook"}, {"config", "x"}}}});
  // Channels are told apart by name: this one replaces the webhook, and its missing config becomes
  // empty instead of keeping x.
  call("add_alert_channel", {{"input", {{"name", "c"}, {"type", "bark"}}}});
  auto alerts = call("get_alerts");
  ASSERT_EQ(alerts["channels"].size(), 1u);
  EXPECT_EQ(alerts["channels"][0], (json{{"config", ""}, {"enabled", true}, {"name", "c"}, {"type", "bark"}}));
  EXPECT_EQ(alerts["rules"].size(), 2u);

  // Written by the server's thread through a reference, so it is declared before the server and
  // outlives it. It is read only after test_alert has returned with the delivery result.
  std::string received;
  test::LoopbackHttpServer hook([&](httplib::Server& s) {
    s.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
      received = req.body;
      // A 204 without a body counts as delivered; the 500 from the other route does not.
      res.status = 204;
    });
    s.Post("/down", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  });
  auto ok = call("test_alert", {{"input", {{"type", "webhook"}, {"config", hook.url("/hook")}}}});
  EXPECT_EQ(ok, json::parse(R"({"ok":true,"results":[{"detail":"Webhook 已送达","ok":true,"type":"webhook"}]})"));
  EXPECT_NE(received.find("Zephlin"), std::string::npos);
  // The config may be a bare URL, as in the call before, or JSON text with a url field, as here.
  auto down = call("test_alert", {{"input", {{"type", "webhook"}, {"config", json{{"url", hook.url("/down")}}.dump()}}}});
  EXPECT_EQ(down["ok"], false);
  // The detail carries the HTTP status, so the user sees why the send failed.
  EXPECT_EQ(down["results"][0]["detail"], "Webhook 未送达: 返回 500");
  auto other = call("test_alert", {{"input", {{"type", "Telegram"}}}});
  EXPECT_EQ(other["ok"], false) << "nothing was sent, so nothing is said to be delivered";
}

}  // namespace
}  // namespace zephlin
