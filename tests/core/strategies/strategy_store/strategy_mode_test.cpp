// Every spelling of a strategy mode the stores, settings and templates carry reads as one mode.
#include "core/strategies/strategy_store/strategy.hpp"

#include <gtest/gtest.h>

namespace zephlin {
namespace {

TEST(StrategyMode, EverySpellingParsesToOneMode) {
  struct Case {
    const char* text;
    StrategyMode mode;
    const char* name;  // the kernel's spelling
  };
  const Case cases[] = {
      {"selector", StrategyMode::selector, "selector"},       {"手动", StrategyMode::selector, "selector"},
      {"urltest", StrategyMode::urltest, "urltest"},          {"url-test", StrategyMode::urltest, "urltest"},
      {"自动", StrategyMode::urltest, "urltest"},             {"smart", StrategyMode::smart, "smart"},
      {"智能", StrategyMode::smart, "smart"},                 {"fallback", StrategyMode::fallback, "fallback"},
      {"故障转移", StrategyMode::fallback, "fallback"},       {"load-balance", StrategyMode::load_balance, "load-balance"},
      {"loadbalance", StrategyMode::load_balance, "load-balance"},
      {"负载均衡", StrategyMode::load_balance, "load-balance"}, {"chain", StrategyMode::chain, "chain"},
      // Exact texts only: another case or a stray space is a mode of its own.
      {"Selector", StrategyMode::other, "Selector"},          {" urltest", StrategyMode::other, " urltest"},
      {"", StrategyMode::other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_strategy_mode(c.text), c.mode);
    EXPECT_EQ(mode_name(parse_strategy_mode(c.text), c.text), c.name);
  }
}

TEST(StrategyMode, WhoChoosesTheMember) {
  for (StrategyMode m : {StrategyMode::urltest, StrategyMode::smart}) EXPECT_TRUE(chooses_by_itself(m));
  for (StrategyMode m : {StrategyMode::fallback, StrategyMode::load_balance}) EXPECT_TRUE(engine_driven(m));
  for (StrategyMode m : {StrategyMode::selector, StrategyMode::chain, StrategyMode::other})
    EXPECT_FALSE(chooses_by_itself(m) || engine_driven(m));
  for (const char* kind : {"smart", "智能", "自动", "urltest"}) EXPECT_TRUE(pick_makes_selector(kind)) << kind;
  for (const char* kind : {"url-test", "fallback", "selector", "chain"}) EXPECT_FALSE(pick_makes_selector(kind)) << kind;
}

// The engine and a pick by hand tell the spellings of one mode apart: the Clash "url-test" of an
// imported group is not the program's own "urltest".
TEST(StrategyMode, EachSpellingSaysWhereItComesFrom) {
  const std::pair<const char*, ModeSpelling> cases[] = {
      {"urltest", ModeSpelling::own},       {"loadbalance", ModeSpelling::own}, {"load-balance", ModeSpelling::own},
      {"url-test", ModeSpelling::clash},    {"自动", ModeSpelling::front_end},  {"负载均衡", ModeSpelling::front_end},
      {"Fallback", ModeSpelling::none},     {"", ModeSpelling::none},
  };
  for (const auto& [text, spelling] : cases) {
    EXPECT_EQ(read_strategy_mode(text).spelling, spelling) << text;
    EXPECT_EQ(read_strategy_mode(text).mode, parse_strategy_mode(text)) << text;
  }
}

// A check over some spellings takes and names only those; a spelling outside them is refused like
// an unknown text.
TEST(StrategyMode, ACheckOverSomeSpellingsNamesOnlyThose) {
  auto self_choosing = [](ModeText m) { return chooses_by_itself(m.mode); };
  for (const char* text : {"urltest", "url-test", "自动", "smart", "智能"})
    EXPECT_EQ(strategy_mode_problem_among("mode", text, self_choosing), std::nullopt) << text;
  for (const char* text : {"selector", "fallback", "round-robin", ""})
    EXPECT_EQ(strategy_mode_problem_among("mode", text, self_choosing),
              std::optional<std::string>("mode 必须是以下之一: urltest, url-test, 自动, smart, 智能"))
        << text;
}

}  // namespace
}  // namespace zephlin
