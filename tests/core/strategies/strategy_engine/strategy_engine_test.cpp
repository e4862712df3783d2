/*
 * Covers the strategy engine from its pure parts up to whole passes. The first tests check
 * scoring, mode parsing, the choice of a member and path encoding without an engine. The later
 * ones run a StrategyEngine over a scripted kernel and a fixed random source: they register
 * groups, start the engine, call pass() by hand and then look at the probes and switch requests
 * the kernel recorded and at the engine's snapshot. A pass has an effect only after start(), so
 * the order of these calls matters throughout.
 */
#include "core/strategies/strategy_engine/strategy_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "support/recording_logger.hpp"

namespace zephlin::strategy_engine {
namespace {

TEST(EngineScoreTest, ProbeRecords) {
  struct Case {
    std::optional<std::uint64_t> delay;
    std::uint32_t score;
    double loss;
  };
  // The scores fit 100 minus a twentieth of the delay, rounded half up, with a floor of 50. A
  // delay of 9 takes off 0.45 and stays at 100, 10 takes off 0.5 and gives 99, and 250 takes off
  // 12.5 and gives 87. From 1000 on the floor holds, and a failed probe ranks below it at 30.
  const std::vector<Case> cases = {
      {0, 100, 0.0},  {9, 100, 0.0},  {10, 99, 0.0},   {15, 99, 0.0},  {250, 87, 0.0}, {999, 50, 0.0},
      {1000, 50, 0.0}, {60000, 50, 0.0}, {std::nullopt, 30, 1.0},
  };
  for (const auto& c : cases) {
    const auto m = probe_result("m", c.delay);
    EXPECT_EQ(m.health_score, c.score) << (c.delay ? std::to_string(*c.delay) : "failed");
    EXPECT_EQ(m.latency, c.delay);
    EXPECT_EQ(m.loss_rate, c.loss);
  }
  // An unprobed member has the loss rate of a failed one but a score of 50 instead of 30, which
  // keeps it eligible until a probe has been made.
  EXPECT_EQ(unprobed("x"), (EngineMember{"x", std::nullopt, 1.0, 50}));
}

TEST(EngineScoreTest, ModeFromKind) {
  // Matching is exact and narrower than parse_strategy_mode: "url-test" counts as a selector here,
  // so the engine does not choose for such a group.
  const std::vector<std::pair<std::string, StrategyMode>> cases = {
      {"loadbalance", StrategyMode::load_balance}, {"load-balance", StrategyMode::load_balance},
      {"fallback", StrategyMode::fallback},       {"urltest", StrategyMode::urltest},
      {"url-test", StrategyMode::selector},       {"Fallback", StrategyMode::selector},
      {"selector", StrategyMode::selector},       {"", StrategyMode::selector},
  };
  for (const auto& [kind, mode] : cases) EXPECT_EQ(mode_of(kind), mode) << kind;
}

// A group with the given members; a member's delay (or failure) as its last probe, nullptr-like
// entries ("-") left unprobed.
EngineGroup group(StrategyMode mode, const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& members,
                  std::optional<std::string> current = std::nullopt) {
  EngineGroup g;
  g.name = "g";
  g.mode = mode;
  for (const auto& [name, delay] : members) {
    g.members.push_back(name);
    // No delay means a failed probe, and a negative one means not probed at all. The sign must be
    // tested before the cast, which would turn -1 into a huge delay.
    if (!delay) g.stats[name] = probe_result(name, std::nullopt);
    else if (*delay < 0) g.stats[name] = unprobed(name);
    else g.stats[name] = probe_result(name, static_cast<std::uint64_t>(*delay));
  }
  // Without an explicit current the first member is taken, so the member list must not be empty.
  g.current = current ? current : std::optional<std::string>(g.members.front());
  return g;
}

TEST(EngineChoiceTest, PerModeWithFixedDraw) {
  const auto none = std::nullopt;
  struct Case {
    std::string name;
    EngineGroup g;
    double fraction;
    std::optional<std::string> want;
  };
  // Each case states its group, the random fraction and the wanted member. The fraction matters
  // only for load balancing: with 0.67 the target is trunc(100.5) = 100, which still falls to a,
  // and with 0.674 it is trunc(101.1) = 101, which passes to b.
  const std::vector<Case> cases = {
      {"urltest lowest, earliest tie", group(StrategyMode::urltest, {{"a", 120}, {"b", 80}, {"c", 80}}), 0, "b"},
      {"urltest skips failed", group(StrategyMode::urltest, {{"a", none}, {"b", 300}, {"c", 200}}), 0, "c"},
      {"urltest without latencies", group(StrategyMode::urltest, {{"a", -1}, {"b", -1}}), 0, "a"},
      {"fallback keeps a good current", group(StrategyMode::fallback, {{"a", 500}, {"b", 10}}, "a"), 0, "a"},
      {"fallback leaves a failed current", group(StrategyMode::fallback, {{"a", none}, {"b", none}, {"c", 900}}, "a"), 0,
       "c"},
      {"fallback current no longer listed", group(StrategyMode::fallback, {{"a", 50}, {"b", 10}}, "gone"), 0, "a"},
      {"no candidate", group(StrategyMode::fallback, {{"a", none}, {"b", none}}), 0, none},
      {"selector never chooses", group(StrategyMode::selector, {{"a", 10}, {"b", 5}}), 0, none},
      // Weights 100 and 50: the draw's target is trunc(150 * fraction).
      {"lb target 0", group(StrategyMode::load_balance, {{"a", 0}, {"b", 1000}}), 0.0, "a"},
      {"lb target 100 reaches a", group(StrategyMode::load_balance, {{"a", 0}, {"b", 1000}}), 0.67, "a"},
      {"lb target 101", group(StrategyMode::load_balance, {{"a", 0}, {"b", 1000}}), 0.674, "b"},
      {"lb near 1", group(StrategyMode::load_balance, {{"a", 0}, {"b", 1000}}), 0.9999, "b"},
      {"lb skips non-candidates", group(StrategyMode::load_balance, {{"x", none}, {"a", 0}}), 0.9, "a"},
  };
  // Under the default configuration a score of 50 still qualifies, so unprobed and very slow
  // members take part, while a failed member with 30 does not.
  const EngineConfig config;
  for (const auto& c : cases) EXPECT_EQ(choose(c.g, config, c.fraction), c.want) << c.name;

  EngineConfig strict;
  // Delays of 50, 250 and 5 score 97, 87 and 100, so a minimum of 90 drops b and keeps the listed
  // order of the others.
  strict.min_health_score = 90;
  EXPECT_EQ(candidates(group(StrategyMode::urltest, {{"a", 50}, {"b", 250}, {"c", 5}}), strict),
            (std::vector<std::string>{"a", "c"}));
}

TEST(EngineChoiceTest, WeightedDrawFollowsScores) {
  const EngineGroup g = group(StrategyMode::load_balance, {{"a", 0}, {"b", 1000}});
  std::map<std::string, int> counts;
  // Evenly spaced fractions replace real randomness, which makes the counts repeatable: about 1010
  // draws go to a and 490 to b, a ratio near 2.06. The result can be dereferenced because both
  // members qualify.
  for (int i = 0; i < 1500; ++i) ++counts[*choose(g, EngineConfig{}, i / 1500.0)];
  // Targets 0..100 of 0..149 land on a: about twice as often as on b.
  EXPECT_NEAR(static_cast<double>(counts["a"]) / counts["b"], 2.0, 0.1);
}

TEST(EngineEncodingTest, PathSegments) {
  // Letters and numbers of any script stay as they are, along with - _ . and ~. Everything else is
  // written as the percent-encoded bytes of its UTF-8 form, so one flag emoji becomes eight
  // escapes and a space becomes %20, not a plus sign.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"节点 选择", "节点%20选择"},
      {"a/b:c", "a%2Fb%3Ac"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"http://cp.example/generate_204", "http%3A%2F%2Fcp.example%2Fgenerate_204"},
      {"١٢٣", "١٢٣"},  // Nd
      {"Ⅻ", "Ⅻ"},      // Nl
      {"½", "½"},      // No
      {"é", "é"},
      {"🇭🇰 HK", "%F0%9F%87%AD%F0%9F%87%B0%20HK"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encode_path_segment(in), want) << in;
}

// ---- the engine over a scripted kernel ----

class ScriptedKernel final : public KernelApi {
 public:
  std::map<std::string, std::optional<std::uint64_t>> delays;  // missing: failed probe
  std::map<std::string, SwitchOutcome> switch_answers;          // missing: switched
  std::vector<std::string> probed;
  std::vector<std::pair<std::string, std::string>> switched;
  // One-shot hooks that let a test change the engine in the middle of a pass. They are cleared
  // before they are called, so a hook runs for the first request only.
  std::function<void()> during_probes, during_switch;
  util::Status ready_status;

  util::Status ready() override { return ready_status; }
  EngineMember probe_delay(const std::string& member, const EngineConfig&) override {
    probed.push_back(member);
    if (during_probes) std::exchange(during_probes, nullptr)();
    auto it = delays.find(member);
    // A member missing from the map and one stored with nullopt both count as a failed probe.
    return probe_result(member, it == delays.end() ? std::nullopt : it->second);
  }
  SwitchOutcome switch_group(const std::string& g, const std::string& m, const EngineConfig&) override {
    // Recorded before the answer is looked up, so this list counts requests, including those that
    // are refused.
    switched.emplace_back(g, m);
    if (during_switch) std::exchange(during_switch, nullptr)();
    auto it = switch_answers.find(g);
    return it == switch_answers.end() ? SwitchOutcome::switched : it->second;
  }
};

class FixedRandom final : public RandomSource {
 public:
  double value = 0.0;
  double fraction() override { return value; }
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : engine(kernel, random, log) {}
  util::Json snap() { return engine.snapshot_json(); }
  // Gives nullopt both for a group that is not registered and for one whose pick is null.
  std::optional<std::string> pick(const std::string& g) {
    const auto s = snap();
    if (!s.contains(g) || s[g]["currentPick"].is_null()) return std::nullopt;
    return s[g]["currentPick"].get<std::string>();
  }

  std::shared_ptr<ScriptedKernel> kernel = std::make_shared<ScriptedKernel>();
  FixedRandom random;
  test::RecordingLogger log;
  // Must stay the last member: fields are built in declaration order, and the engine's constructor
  // takes the kernel, the random source and the logger.
  StrategyEngine engine;
};

TEST_F(EngineTest, RegistrationAndSnapshot) {
  engine.upsert_group("only-specials", "fallback", {"direct", "block"});
  EXPECT_TRUE(snap().empty());
  // "direct" is dropped from the members, the repeated "a" is kept, and the first remaining member
  // becomes the current pick.
  engine.upsert_group("g", "url-test", {"direct", "a", "b", "a"});
  EXPECT_EQ(snap(), util::Json::parse(R"({"g": {"currentPick": "a", "type": "Selector", "members": [
      {"healthScore": 50, "latency": null, "lossRate": 1.0, "tag": "a"},
      {"healthScore": 50, "latency": null, "lossRate": 1.0, "tag": "b"},
      {"healthScore": 50, "latency": null, "lossRate": 1.0, "tag": "a"}]}})"));
  // A group of specials only leaves an earlier registration under that name alone.
  engine.upsert_group("g", "fallback", {"block"});
  EXPECT_EQ(snap()["g"]["type"], "Selector");
  EXPECT_EQ(util::dump_compact(snap()["g"]["members"][0]),
            R"({"healthScore":50,"latency":null,"lossRate":1.0,"tag":"a"})");
}

TEST_F(EngineTest, PassProbesEachMemberOnceAndSwitchesOnChange) {
  kernel->delays = {{"a", std::nullopt}, {"b", 120}, {"c", 80}};
  engine.upsert_group("fb", "fallback", {"a", "b", "c"});
  engine.upsert_group("ut", "urltest", {"a", "b", "c"});
  engine.upsert_group("sel", "selector", {"c", "b"});
  engine.pass();
  EXPECT_TRUE(kernel->probed.empty()) << "not started";

  engine.start();
  engine.pass();
  // The groups list eight members between them but only three different names, and each name is
  // probed once per pass.
  EXPECT_EQ(kernel->probed.size(), 3u);
  // In fb the current a failed, so the first usable member b takes over; ut goes to c, the lowest
  // at 80. The selector group sends no request, but its statistics are updated all the same.
  EXPECT_EQ(kernel->switched, (std::vector<std::pair<std::string, std::string>>{{"fb", "b"}, {"ut", "c"}}));
  EXPECT_EQ(pick("fb"), "b");
  EXPECT_EQ(pick("ut"), "c");
  EXPECT_EQ(pick("sel"), "c");
  EXPECT_EQ(snap()["sel"]["members"][0]["latency"], 80);

  // Nothing changed: no request.
  kernel->switched.clear();
  engine.pass();
  EXPECT_TRUE(kernel->switched.empty());

  // The current member keeps succeeding: a fallback group stays although another got faster.
  kernel->delays["a"] = 1;
  engine.pass();
  EXPECT_EQ(kernel->switched, (std::vector<std::pair<std::string, std::string>>{{"ut", "a"}}));
  EXPECT_EQ(pick("fb"), "b");

  engine.stop();
  kernel->probed.clear();
  engine.pass();
  EXPECT_TRUE(kernel->probed.empty());
  EXPECT_EQ(pick("ut"), "a") << "statistics stay after stop";
}

TEST_F(EngineTest, OnlyASuccessfulSwitchMovesTheCurrentMember) {
  kernel->delays = {{"a", std::nullopt}, {"b", 100}};
  kernel->switch_answers["g"] = SwitchOutcome::failed;
  engine.upsert_group("g", "fallback", {"a", "b"});
  engine.start();
  engine.pass();
  engine.pass();
  // The first pass leaves a as the pick because the switch was refused, so the second still sees a
  // difference and asks again.
  EXPECT_EQ(kernel->switched.size(), 2u) << "tried again on the next pass";
  EXPECT_EQ(pick("g"), "a");
  kernel->switch_answers.clear();
  engine.pass();
  EXPECT_EQ(pick("g"), "b");
}

TEST_F(EngineTest, GroupUnknownToTheKernelIsSkippedUntilRegisteredAgain) {
  kernel->delays = {{"a", std::nullopt}, {"b", 100}, {"x", std::nullopt}, {"y", 50}};
  kernel->switch_answers["ghost"] = SwitchOutcome::unknown_group;
  engine.upsert_group("ghost", "fallback", {"a", "b"});
  engine.upsert_group("real", "fallback", {"x", "y"});
  engine.start();
  engine.pass();
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].message.find("[strategy_engine]"), std::string::npos);
  EXPECT_NE(log.lines[0].message.find("\"ghost\""), std::string::npos);

  kernel->probed.clear();
  kernel->switched.clear();
  engine.pass();
  engine.pass();
  // Only the members of "real" are probed now. It already sits on y, so x failing again causes no
  // further switch.
  EXPECT_EQ(kernel->probed, (std::vector<std::string>{"x", "y", "x", "y"}));
  EXPECT_TRUE(kernel->switched.empty());
  EXPECT_EQ(log.lines.size(), 1u) << "logged once";

  kernel->switch_answers.clear();
  // Registering the group again lifts the skip, even with the same members.
  engine.upsert_group("ghost", "fallback", {"a", "b"});
  engine.pass();
  EXPECT_EQ(kernel->switched, (std::vector<std::pair<std::string, std::string>>{{"ghost", "b"}}));
}

TEST_F(EngineTest, RegistrationDuringThePassIsRespected) {
  kernel->delays = {{"a", std::nullopt}, {"b", 100}};
  engine.upsert_group("g", "fallback", {"a", "b"});
  // Registered again while the switch request is out: its answer belongs to the old registration.
  kernel->during_switch = [this] { engine.upsert_group("g", "fallback", {"b", "a"}); };
  engine.start();
  engine.pass();
  EXPECT_EQ(kernel->switched.size(), 1u);
  // The pick is still a although b now comes first, so the current member was carried over and the
  // late answer for b was not applied.
  EXPECT_EQ(pick("g"), "a");
  // Registered while probing: the second half works on the new group, members not probed keep
  // their registered values.
  kernel->switched.clear();
  kernel->during_probes = [this] { engine.upsert_group("g", "fallback", {"a", "b", "new"}); };
  engine.pass();
  EXPECT_EQ(kernel->switched, (std::vector<std::pair<std::string, std::string>>{{"g", "b"}}));
  EXPECT_EQ(pick("g"), "b");
  // The kernel has no delay for "new", so a probe would have failed and scored 30; 50 shows that
  // it was not probed in this pass.
  EXPECT_EQ(snap()["g"]["members"][2]["healthScore"], 50);
}

TEST_F(EngineTest, LoadBalanceDrawsEveryPass) {
  kernel->delays = {{"a", 0}, {"b", 1000}};
  engine.upsert_group("lb", "load-balance", {"a", "b"});
  engine.start();
  // With weights 100 and 50, a fraction of 0.9 gives target 135 and lands on b, while 0.1 gives 15
  // and lands on a. Each draw differs from the current member, hence two switch requests.
  random.value = 0.9;
  engine.pass();
  EXPECT_EQ(pick("lb"), "b");
  random.value = 0.1;
  engine.pass();
  EXPECT_EQ(pick("lb"), "a");
  EXPECT_EQ(kernel->switched.size(), 2u);
}

TEST_F(EngineTest, CarryOverAndClear) {
  kernel->delays = {{"a", 10}, {"b", 20}};
  engine.upsert_group("g", "urltest", {"b", "a"});
  engine.start();
  engine.pass();
  EXPECT_EQ(pick("g"), "a");
  // Members that stay keep their statistics and the pick survives, while c starts without a
  // latency.
  engine.upsert_group("g", "urltest", {"a", "c"});
  const auto s = snap()["g"];
  EXPECT_EQ(s["currentPick"], "a");
  EXPECT_EQ(s["members"][0]["latency"], 10);
  EXPECT_TRUE(s["members"][1]["latency"].is_null());
  engine.clear_groups();
  EXPECT_TRUE(snap().empty());
}

TEST_F(EngineTest, UnreadySecretSkipsThePass) {
  // An error from ready() ends the pass before any probe, and its text has to reach the log.
  kernel->ready_status = util::err("no credential store");
  engine.upsert_group("g", "fallback", {"a"});
  engine.start();
  engine.pass();
  EXPECT_TRUE(kernel->probed.empty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].message.find("no credential store"), std::string::npos);
}

TEST_F(EngineTest, StartReplacesTheConfiguration) {
  EngineConfig c;
  c.api_port = 19090;
  engine.start(c);
  EXPECT_EQ(engine.config().api_port, 19090);
  // Starting without an argument must not reset the port to its default.
  engine.start();
  EXPECT_EQ(engine.config().api_port, 19090) << "no configuration given keeps the stored one";
}

}  // namespace
}  // namespace zephlin::strategy_engine
