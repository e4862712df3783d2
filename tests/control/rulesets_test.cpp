// The runners, the update command bodies and the default preset, on a whole application state.
#include "control/ruleset_control/ruleset_control.hpp"
#include "control/ruleset_ops/ruleset_ops.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rulesets/ruleset_store/rule_set_inputs.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "support/fake_autostart.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin {
namespace {
using nlohmann::json;
using test::FakeHttpClient;

// Exercises rule-set downloads, updates and default-preset handling against a whole AppState, with
// a fake HTTP client in place of the network. Tests seed the stores with rule_set and preset,
// install a reply through serve, call into ruleset_ops or ruleset_control, and then read the
// outcome from the stores, the settings and the client's request list. The fixture and the state
// share one HTTP client, so request counts add up over a test. The handler has to be in place
// before the first call that downloads.
RuleSetEntry rule_set(std::string id, std::string type = "REMOTE",
                      std::optional<std::string> url = "https://example.com/r.txt") {
  RuleSetEntry e;
  // Copied rather than moved, because the name on the next line is still built from the parameter.
  e.id = id;
  e.name = "name " + id;
  e.type = std::move(type);
  e.url = std::move(url);
  e.autoUpdate = "24h";
  e.channel = "direct";
  return e;
}

// The stamp is the fixed text "t", so a test can tell a preset that was written anew by its
// updatedAt having changed. The name is built from p.id, since the id parameter has been moved
// from by then.
OutboundPresetEntry preset(std::string id, std::vector<std::string> nodes, std::optional<std::string> selected = {}) {
  OutboundPresetEntry p;
  p.id = std::move(id);
  p.name = "p " + p.id;
  p.mode = "select";
  p.nodeIds = std::move(nodes);
  p.selectedNodeId = std::move(selected);
  p.updatedAt = "t";
  return p;
}

// Gives each test a fresh state over its own directory, logger and HTTP client.
class RuleSetOpsTest : public ::testing::Test {
 protected:
  RuleSetOpsTest() {
    AppServices s = test::test_services(dir.path(), &log);
    // Swapped in before the AppState is built from the services, so the requests it sends land in
    // the client the tests program and count. The member initialiser has already run here, so the
    // pointer is set.
    s.http = http;
    state = std::make_unique<AppState>(std::move(s));
  }
  RuleSetStore& store() { return *state->ruleset_store; }
  json settings() { return state->settings_store->get(); }
  void serve(std::function<platform::HttpResult(const platform::HttpRequest&)> f) { http->set_handler(std::move(f)); }
  // Sets a status number and a body but no reason phrase. The "Not Found" in an expected status
  // text therefore has to come from the code under test.
  static platform::HttpResult answer(int status, std::string body) {
    platform::HttpResult r;
    r.response.status = status;
    r.response.body = std::move(body);
    return r;
  }

  // Members are destroyed in reverse order, so the state goes first, while the client, the logger
  // and the directory it was given still exist. Keep state declared last.
  test::TempDir dir;
  test::RecordingLogger log;
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  std::unique_ptr<AppState> state;
};

// Five sets give two successes (rs_ok and the built-in one) and two failures (the 404 and the set
// without a URL). The local set counts as neither. Only three requests go out, because the set
// without a URL fails before any download.
TEST_F(RuleSetOpsTest, UpdateAllCountsAndRecordsFailures) {
  auto builtin = rule_set("builtin_x");
  builtin.builtin = true;
  for (const auto& e : {rule_set("rs_ok"), rule_set("rs_404", "REMOTE", "https://example.com/404"),
                        rule_set("rs_nourl", "REMOTE", std::nullopt), builtin, rule_set("rs_local", "LOCAL")})
    store().upsert_rule_set(e);
  serve([](const platform::HttpRequest& r) {
    return r.url.ends_with("404") ? answer(404, "") : answer(200, "DOMAIN,a\n");
  });
  auto counts = ruleset_ops::update_all(*state);
  EXPECT_EQ(counts.succeeded, 2u);
  EXPECT_EQ(counts.failed, 2u);
  EXPECT_EQ(http->request_count(), 3u);
  EXPECT_EQ(store().get_rule_set("rs_ok")->lastStatus, std::optional<std::string>("ok"));
  EXPECT_EQ(store().get_rule_set("builtin_x")->lastStatus, std::optional<std::string>("ok"));
  EXPECT_EQ(store().get_rule_set("rs_404")->lastStatus, std::optional<std::string>("error: HTTP 404 Not Found"));
  EXPECT_EQ(store().get_rule_set("rs_nourl")->lastStatus, std::optional<std::string>("error: 规则集缺少 URL"));
  // A failed update still stamps updatedAt, but it does not mark the set as cached.
  EXPECT_TRUE(store().get_rule_set("rs_404")->updatedAt.has_value());
  EXPECT_FALSE(store().get_rule_set("rs_404")->cached);
  EXPECT_FALSE(store().get_rule_set("rs_local")->lastStatus.has_value());

  // With no sets left, a second run has to report zero for both counts rather than carry the
  // earlier ones over.
  EXPECT_TRUE(store().replace_rule_sets({}).ok());
  counts = ruleset_ops::update_all(*state);
  EXPECT_EQ(counts.succeeded + counts.failed, 0u);
}

// Downloads held at a gate until the test opens it: at most four are ever in flight, and the
// fifth starts only once the first four have ended.
TEST_F(RuleSetOpsTest, AtMostFourDownloadsAtOnce) {
  for (int i = 0; i < 6; ++i) store().upsert_rule_set(rule_set("rs_" + std::to_string(i)));
  // Guards the counters and the gate below, which the download threads and the test thread both
  // touch. The one condition variable serves both directions: downloads announce themselves on it
  // and the test opens the gate through it.
  std::mutex m;
  std::condition_variable cv;
  int active = 0, max_active = 0, finished = 0, started = 0;
  bool open = false;
  std::vector<int> finished_at_start;
  serve([&](const platform::HttpRequest&) {
    std::unique_lock<std::mutex> l(m);
    ++active;
    ++started;
    // Notes how many downloads had ended when this one began, which is what later shows whether a
    // batch waited for the one before it.
    finished_at_start.push_back(finished);
    max_active = std::max(max_active, active);
    cv.notify_all();
    // Waiting releases the mutex, so other downloads can enter the handler and be counted while
    // this one is held. The lock is held again on return, which keeps the two counter changes
    // below consistent for the test thread.
    cv.wait(l, [&] { return open; });
    --active;
    ++finished;
    cv.notify_all();
    return answer(200, "DOMAIN,a\n");
  });
  // The same limit is checked for both ways of starting many downloads, the full update and the
  // startup fetch.
  for (auto run : {std::function<void()>([&] { (void)ruleset_ops::update_all(*state); }),
                   std::function<void()>([&] { ruleset_control::startup_fetch_uncached(nullptr, *state); })}) {
    {
      // The previous run has ended by now, so its counts can be cleared and the gate closed again
      // before the next run starts.
      std::lock_guard<std::mutex> l(m);
      active = max_active = finished = started = 0;
      open = false;
      finished_at_start.clear();
    }
    for (int i = 0; i < 6; ++i) {
      auto e = *store().get_rule_set("rs_" + std::to_string(i));
      // The first run leaves the six sets cached, and the startup fetch skips cached sets. Without
      // this reset the second run would download nothing and the wait for four active downloads
      // would time out.
      e.cached = false;
      store().put_rule_set(e);
    }
    // The run needs a thread of its own, because it blocks until the gate opens and this thread is
    // the one that opens it.
    auto done = std::async(std::launch::async, run);
    {
      std::unique_lock<std::mutex> l(m);
      // Reaching four proves that downloads do overlap; a strictly serial runner would stay at one
      // and fail here after ten seconds.
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return active == 4; }));
      // A fifth download would start now if the batch did not hold it back.
      EXPECT_FALSE(cv.wait_for(l, std::chrono::milliseconds(100), [&] { return started > 4; }));
      // The gate stays open for the rest of the run, so the fifth and sixth downloads pass
      // straight through the wait.
      open = true;
      cv.notify_all();
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(max_active, 4);
    ASSERT_EQ(finished_at_start.size(), 6u);
    // A passing run records something like 0, 0, 0, 0, 4, 5. A runner that refilled a slot as soon
    // as one download ended could start the fifth at 1, which the second loop rejects.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(finished_at_start[i], 0) << i;
    for (int i = 4; i < 6; ++i) EXPECT_GE(finished_at_start[i], 4) << i;
  }
}

// Of six sets only rs_new and rs_fail are requested. The built-in set is passed over here although
// update_all downloads it, and the cached, URL-less and local ones are left alone as well.
TEST_F(RuleSetOpsTest, StartupFetchTakesOnlyUncachedRemoteSetsWithUrl) {
  auto cached = rule_set("rs_cached");
  cached.cached = true;
  auto builtin = rule_set("rs_builtin");
  builtin.builtin = true;
  for (const auto& e : {rule_set("rs_new"), rule_set("rs_fail", "REMOTE", "https://example.com/fail"), cached,
                        builtin, rule_set("rs_nourl", "REMOTE", std::nullopt), rule_set("rs_local", "LOCAL")})
    store().upsert_rule_set(e);
  serve([](const platform::HttpRequest& r) {
    return r.url.ends_with("fail") ? answer(503, "") : answer(200, "DOMAIN,a\n");
  });
  ruleset_control::startup_fetch_uncached(nullptr, *state);
  EXPECT_EQ(http->request_count(), 2u);
  EXPECT_TRUE(store().get_rule_set("rs_new")->cached);
  // A download that fails at startup is recorded on the set, unlike one made by auto_update_one.
  EXPECT_EQ(store().get_rule_set("rs_fail")->lastStatus,
            std::optional<std::string>("error: HTTP 503 Service Unavailable"));
  // The set without a URL is skipped silently, where update_all would record an error on it.
  EXPECT_FALSE(store().get_rule_set("rs_nourl")->lastStatus.has_value());
}

TEST_F(RuleSetOpsTest, AutoUpdateDropsFailuresAndTemplateRefreshRecordsThem) {
  // Local, yet it keeps the helper's default URL, so its refresh can fail only over its type and
  // not over a missing address.
  auto t1 = rule_set("rs_t1", "LOCAL");
  t1.sourceTemplateId = "tpl";
  auto t2 = rule_set("rs_t2", "REMOTE", "https://example.com/404");
  t2.sourceTemplateId = "tpl";
  auto t3 = rule_set("rs_t3", "REMOTE", std::nullopt);
  t3.sourceTemplateId = "tpl";
  auto other = rule_set("rs_other");
  other.sourceTemplateId = "tpl2";
  for (const auto& e : {t1, t2, t3, other}) store().upsert_rule_set(e);
  serve([](const platform::HttpRequest& r) {
    return r.url.ends_with("404") ? answer(404, "") : answer(200, "DOMAIN,a\n");
  });
  // Has to run before the template refresh, which writes a status to this same set. The 404 leaves
  // both the status and the time untouched, so a failed automatic update shows no trace on the
  // record.
  ruleset_control::auto_update_one(nullptr, *state, "rs_t2");
  EXPECT_FALSE(store().get_rule_set("rs_t2")->lastStatus.has_value());
  EXPECT_FALSE(store().get_rule_set("rs_t2")->updatedAt.has_value());

  auto counts = ruleset_ops::refresh_template_sets(*state, "tpl");
  EXPECT_EQ(counts.succeeded, 0u);
  // Three sets carry the template id, but rs_t1 and rs_t2 account for both failures, so the set
  // without a URL enters neither count. The set from the other template is not touched.
  EXPECT_EQ(counts.failed, 2u);
  EXPECT_EQ(store().get_rule_set("rs_t1")->lastStatus, std::optional<std::string>("error: 本地规则集无需远程更新"));
  EXPECT_EQ(store().get_rule_set("rs_t2")->lastStatus, std::optional<std::string>("error: HTTP 404 Not Found"));
  EXPECT_FALSE(store().get_rule_set("rs_other")->lastStatus.has_value());
}

// Checks that spawning only queues the work, and that each queued job does its own part once it is
// run.
TEST_F(RuleSetOpsTest, SpawnedRunnersReturnAtOnceAndRunInTheBackground) {
  auto t = rule_set("rs_t");
  t.sourceTemplateId = "tpl";
  // Marked as cached so that the first job passes it by. The second job downloads it all the same,
  // which shows that a template refresh ignores the cached flag.
  t.cached = true;
  store().upsert_rule_set(rule_set("rs_new"));
  store().upsert_rule_set(t);
  serve([](const platform::HttpRequest&) { return answer(200, "DOMAIN,a\n"); });
  std::vector<std::function<void()>> jobs;
  // Collects the jobs instead of running them, which lets the test assert that no request went out
  // before it calls them by hand.
  state->background_runner = [&](std::function<void()> job) { jobs.push_back(std::move(job)); };

  ruleset_control::spawn_fetch_uncached(nullptr, *state);
  ruleset_control::spawn_template_set_refresh(nullptr, *state, "tpl");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(http->request_count(), 0u);
  jobs[0]();
  EXPECT_EQ(http->request_count(), 1u);
  EXPECT_TRUE(store().get_rule_set("rs_new")->cached);
  jobs[1]();
  EXPECT_EQ(http->request_count(), 2u);
  EXPECT_TRUE(store().get_rule_set("rs_t")->updatedAt.has_value());

  // Without a runner the job gets a thread of its own, joined when the state goes.
  state->background_runner = nullptr;
  // By now this is the one uncached set, since the first job cached rs_new, so the spawned fetch
  // adds exactly one request to the two before.
  store().upsert_rule_set(rule_set("rs_late"));
  ruleset_control::spawn_fetch_uncached(nullptr, *state);
  // Destroying the state waits for the job's thread, so the count is final when it is read. The
  // fixture still holds the client, but store() and settings() must not be used after this.
  state.reset();
  EXPECT_EQ(http->request_count(), 3u);
}

// The cases share two records and run in order, so the checks after the loop see the sum of them.
// Reordering the cases changes the expected end values.
TEST_F(RuleSetOpsTest, UpdateRuleSetBodies) {
  store().upsert_rule_set(rule_set("rs_local", "LOCAL", std::nullopt));
  store().upsert_rule_set(rule_set("rs_remote", "REMOTE", "https://example.com/404"));
  serve([](const platform::HttpRequest&) { return answer(404, ""); });
  struct Case {
    std::string name, id;
    // The braces in the table fill the update interval, the channel and the content, in that
    // order. An input with none of them given asks for a download instead.
    UpdateRuleSetInput input;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"content on a local set", "rs_local", {std::nullopt, std::nullopt, "DOMAIN,a\n"}, true},
      {"content and settings", "rs_local", {"weekly", "proxy", "DOMAIN,b\n"}, true},
      {"content for no set", "rs_none", {"weekly", std::nullopt, "DOMAIN,b\n"}, false},
      {"content under an unsafe id", "../x", {std::nullopt, std::nullopt, "DOMAIN,b\n"}, false},
      {"settings only", "rs_remote", {"off", std::nullopt, std::nullopt}, true},
      {"empty channel counts as given", "rs_remote", {std::nullopt, "", std::nullopt}, true},
      {"settings for no set", "rs_none", {"6h", std::nullopt, std::nullopt}, false},
      {"download of a local set", "rs_local", {}, false},
      {"download failing", "rs_remote", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only success or failure is compared per case; what was written is checked once after the
    // loop.
    EXPECT_EQ(ruleset_control::update_rule_set(nullptr, *state, c.id, c.input).ok(), c.ok);
  }
  auto local = *store().get_rule_set("rs_local");
  EXPECT_EQ(local.autoUpdate, "weekly");
  EXPECT_EQ(local.channel, "proxy");
  // One entry and not two, because the content of the second case replaced that of the first
  // instead of being added to it.
  EXPECT_EQ(local.entries, 1u);
  // Left by the later download case, which was refused for a local set but still recorded its
  // error.
  EXPECT_EQ(local.lastStatus, std::optional<std::string>("error: 本地规则集无需远程更新"));
  auto remote = *store().get_rule_set("rs_remote");
  // Still "off" although the next case gave no interval, so a missing value leaves the stored one
  // alone.
  EXPECT_EQ(remote.autoUpdate, "off");
  // An empty string is a given value and overwrites "direct"; only a missing optional means no
  // change.
  EXPECT_EQ(remote.channel, "");
  EXPECT_EQ(remote.lastStatus, std::optional<std::string>("error: HTTP 404 Not Found"));
  EXPECT_FALSE(store().get_rule_set("rs_none").has_value());
  // Content sent for an unknown id must leave neither a record nor a file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "rulesets/rs_none.txt"));
}

TEST_F(RuleSetOpsTest, ProxyChannelUsesTheMixedPortWhileConnected) {
  auto p = rule_set("rs_p");
  p.channel = "proxy";
  store().upsert_rule_set(p);
  // The port set here has to turn up in the proxy address below, which shows that the setting is
  // what gets used.
  ASSERT_TRUE(state->settings_store->update_json(json{{"mixedPort", 7999}}).ok());
  serve([](const platform::HttpRequest&) { return answer(200, "x"); });
  ASSERT_TRUE(ruleset_ops::update_remote(*state, "rs_p").ok());
  // The channel asks for the proxy, yet before the connection is up the request goes out without
  // one.
  EXPECT_FALSE(http->requests().back().proxy.has_value());
  state->set_connection_state(ConnectionState::connected);
  ASSERT_TRUE(ruleset_ops::update_remote(*state, "rs_p").ok());
  EXPECT_EQ(http->requests().back().proxy, std::optional<std::string>("http://127.0.0.1:7999"));
  state->set_connection_state(ConnectionState::disconnected);
}

TEST_F(RuleSetOpsTest, ApplyDefaultPresetPatchTable) {
  store().upsert_preset(preset("p_sel", {"n1", "n2"}, "n2"));
  store().upsert_preset(preset("p_empty", {}));
  // A stored preset under a fixed id must not win over the fixed choice. Its node n9 would show up
  // in strategyGroup if it did, while the table expects an empty group.
  store().upsert_preset(preset("__block__", {"n9"}, "n9"));
  struct Case {
    std::string id;
    json patch;
  };
  const std::vector<Case> cases = {
      {"__block__",
       {{"defaultPresetId", "__block__"}, {"strategyGroup", json::array()}, {"strategyMode", nullptr},
        {"selectedNodeId", nullptr}, {"currentStrategyId", nullptr}}},
      {"__direct__",
       {{"defaultPresetId", "__direct__"}, {"strategyGroup", json::array()}, {"strategyMode", nullptr},
        {"selectedNodeId", nullptr}, {"currentStrategyId", nullptr}}},
      {"p_sel",
       {{"defaultPresetId", "p_sel"}, {"strategyGroup", {"n1", "n2"}}, {"strategyMode", "select"},
        {"selectedNodeId", "n2"}, {"currentStrategyId", nullptr}}},
      {"p_empty",
       {{"defaultPresetId", "p_empty"}, {"strategyGroup", json::array()}, {"strategyMode", "select"},
        {"selectedNodeId", nullptr}, {"currentStrategyId", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Puts non-null values in first, so the nulls and ids expected below have to be written by the
    // call and cannot be left over from the round before.
    ASSERT_TRUE(state->settings_store->update_json(json{{"currentStrategyId", "s1"}, {"selectedNodeId", "x"}}).ok());
    auto answer = ruleset_control::apply_default_preset(nullptr, *state, c.id);
    // The answer is compared as text, so the order of its keys is checked along with the values.
    EXPECT_EQ(util::dump_compact(answer), "{\"ok\":true,\"warning\":null,\"kernel\":{\"reloaded\":false}}");
    json s = settings();
    for (auto it = c.patch.begin(); it != c.patch.end(); ++it) EXPECT_EQ(s[it.key()], it.value()) << it.key();
    EXPECT_EQ(store().default_preset_id(), std::optional<std::string>(c.id));
  }
  // An unknown id is refused before anything is written. The store therefore still holds p_empty,
  // the last case of the loop, so adding a case after it changes the final check.
  const json before = settings();
  auto answer = ruleset_control::apply_default_preset(nullptr, *state, "p_missing");
  EXPECT_EQ(util::dump_compact(answer), "{\"ok\":false,\"warning\":\"预设不存在\",\"kernel\":{\"reloaded\":false}}");
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(store().default_preset_id(), std::optional<std::string>("p_empty"));
}

// Every way a preset can go also forgets it as the default, in the settings and in the store.
TEST_F(RuleSetOpsTest, GonePresetsAreForgottenAsTheDefault) {
  ProxyNode a;
  a.id = "hk1";
  a.name = "香港 1";
  a.type = "trojan";
  a.server = "a.example.net";
  // Both nodes carry the same region in their names, so the generator makes a single preset of the
  // two.
  ProxyNode b = a;
  b.id = "hk2";
  b.name = "香港 2";
  struct Case {
    std::string name;
    // The word "region" stands in for the generated preset's id, which is known only once a round
    // has run the generator.
    std::string default_id;
    std::function<void()> remove;
    bool cleared;
  };
  // Pruning n1 empties p1, which held nothing else, and so removes it, while p2 keeps n2 and
  // survives. Deleting p1 clears the default only when p1 was the default.
  const std::vector<Case> cases = {
      {"deleted", "p1", [&] { EXPECT_TRUE(ruleset_ops::delete_outbound_preset(*state, "p1").value()); }, true},
      {"another deleted", "p2", [&] { EXPECT_TRUE(ruleset_ops::delete_outbound_preset(*state, "p1").value()); }, false},
      {"fixed choice stays", "__direct__", [&] { ruleset_ops::delete_outbound_preset(*state, "p1"); }, false},
      {"pruned empty", "p1", [&] { EXPECT_TRUE(ruleset_ops::prune_preset_nodes(*state, {"n1"}).value()); }, true},
      {"pruned but kept", "p2", [&] { EXPECT_TRUE(ruleset_ops::prune_preset_nodes(*state, {"n1"}).value()); }, false},
      {"region gone", "region", [&] { EXPECT_EQ(ruleset_ops::generate_region_presets(*state).value(), 0u); }, true},
      {"region kept",
       "region",
       [&] {
         // Brings the nodes back before generating again, so the region is found and its preset
         // keeps the id the default points to.
         state->node_store->replace_all_nodes({a, b}).value();
         EXPECT_EQ(ruleset_ops::generate_region_presets(*state).value(), 1u);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each round from the same point, since an earlier case may have deleted p1 or pruned
    // n1 out of both presets.
    state->node_store->replace_all_nodes({}).value();
    store().upsert_preset(preset("p1", {"n1"}));
    store().upsert_preset(preset("p2", {"n1", "n2"}));
    // The region preset of the last run, under its kept id.
    state->node_store->replace_all_nodes({a, b}).value();
    ASSERT_EQ(ruleset_ops::generate_region_presets(*state).value(), 1u);
    // Takes the nodes away while the generated preset stays, so it is the generator run inside the
    // case that decides whether the preset goes.
    state->node_store->replace_all_nodes({}).value();
    std::string region_id;
    for (const auto& p : store().list_presets())
      if (p.autoGenerated) region_id = p.id;
    const std::string def = c.default_id == "region" ? region_id : c.default_id;
    // The default is kept in two places, and both are seeded so that clearing just one of them
    // fails the case.
    ASSERT_TRUE(state->settings_store->update_json(json{{"defaultPresetId", def}}).ok());
    store().set_default_preset_id(def);
    c.remove();
    if (c.cleared) {
      EXPECT_TRUE(settings()["defaultPresetId"].is_null());
      EXPECT_FALSE(store().default_preset_id().has_value());
    } else {
      EXPECT_EQ(settings()["defaultPresetId"], def);
      EXPECT_EQ(store().default_preset_id(), std::optional<std::string>(def));
    }
  }
}

TEST_F(RuleSetOpsTest, UpsertPresetMakesAUserPreset) {
  // Starts from a generated region preset, so the checks can show that an edit without those
  // fields turns it into a plain one.
  store().upsert_preset([] {
    auto p = preset("op_12345678", {"n1", "n2"}, "n1");
    p.autoGenerated = true;
    p.region = "香港";
    p.nodeNames = std::vector<std::string>{"a", "b"};
    return p;
  }());
  ruleset_ops::upsert_outbound_preset(*state, {"op_12345678", "香港", "select", {"n1"}, std::nullopt});
  // An empty id counts as given and is kept as it is; only a missing one, as in the next call,
  // gets a new id.
  ruleset_ops::upsert_outbound_preset(*state, {"", "empty id", "urltest", {}, "n3"});
  ruleset_ops::upsert_outbound_preset(*state, {std::nullopt, "fresh", "urltest", {"n1"}, std::nullopt});
  auto list = store().list_presets();
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, OutboundPresetEntry> by_name;
  for (auto& p : list) by_name[p.name] = p;
  const auto& replaced = by_name.at("香港");
  EXPECT_EQ(replaced.id, "op_12345678");
  EXPECT_FALSE(replaced.autoGenerated);
  EXPECT_FALSE(replaced.region.has_value());
  EXPECT_FALSE(replaced.nodeNames.has_value());
  // The helper's fixed stamp must be gone, so replacing a preset also renews its time.
  EXPECT_NE(replaced.updatedAt, "t");
  EXPECT_EQ(by_name.at("empty id").id, "");
  EXPECT_TRUE(by_name.at("fresh").id.starts_with("preset_"));
  // The prefix is 7 characters long and 36 more follow, 43 in all.
  EXPECT_EQ(by_name.at("fresh").id.size(), 7u + 36u);
}

// The counterpart of the test before: nothing is stored under the id beforehand, so the flag and
// the region can come only from the input.
TEST_F(RuleSetOpsTest, UpsertPresetKeepsTheRegionAnEditorSendsBack) {
  UpsertPresetInput edit{"op_12345678", "香港", "urltest", {"n1", "n2"}, std::nullopt};
  edit.region = "香港";
  edit.autoGenerated = true;
  ruleset_ops::upsert_outbound_preset(*state, edit);
  auto list = store().list_presets();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].autoGenerated);
  EXPECT_EQ(list[0].region.value_or(""), "香港");
}

}  // namespace
}  // namespace zephlin
