/*
 * Turns the text of a strategy mode into an enum value plus a note of which family of spellings it
 * came from, and turns modes back into text. One table drives both the reading and the lists of
 * accepted words in the error messages, so a spelling added there is recognised and listed
 * together.
 */
#include "core/state/strategy_mode/strategy_mode.hpp"

namespace zephlin {

namespace {
struct Spelled {
  std::string_view text;
  StrategyMode mode;
  ModeSpelling spelling;
};
// Table order is the order in which error messages list the words. Each text appears once, so a
// lookup has at most one answer.
constexpr Spelled kSpellings[] = {
    {"selector", StrategyMode::selector, ModeSpelling::own},
    {"手动", StrategyMode::selector, ModeSpelling::front_end},
    {"urltest", StrategyMode::urltest, ModeSpelling::own},
    {"url-test", StrategyMode::urltest, ModeSpelling::clash},
    {"自动", StrategyMode::urltest, ModeSpelling::front_end},
    {"smart", StrategyMode::smart, ModeSpelling::own},
    {"智能", StrategyMode::smart, ModeSpelling::front_end},
    {"fallback", StrategyMode::fallback, ModeSpelling::own},
    {"故障转移", StrategyMode::fallback, ModeSpelling::front_end},
    {"load-balance", StrategyMode::load_balance, ModeSpelling::own},
    {"loadbalance", StrategyMode::load_balance, ModeSpelling::own},
    {"负载均衡", StrategyMode::load_balance, ModeSpelling::front_end},
    {"chain", StrategyMode::chain, ModeSpelling::own},
};
}  // namespace

// Matches exactly, case included: "url-test" gives urltest with the clash spelling, while
// "URLTest" gives other.
ModeText read_strategy_mode(std::string_view t) {
  for (const Spelled& s : kSpellings)
    if (s.text == t) return {s.mode, s.spelling};
  return {StrategyMode::other, ModeSpelling::none};
}

StrategyMode parse_strategy_mode(std::string_view t) { return read_strategy_mode(t).mode; }

// "select" is not in the table and reads as other, so it needs its own test and its own place in
// the list.
std::optional<std::string> strategy_mode_problem(std::string_view field, std::string_view text, bool select_too) {
  if (read_strategy_mode(text).mode != StrategyMode::other || (select_too && text == "select")) return std::nullopt;
  std::string list;
  for (const Spelled& s : kSpellings) {
    if (!list.empty()) list += ", ";
    list += s.text;
  }
  if (select_too) list += ", select";
  return std::string(field) + " 必须是以下之一: " + list;
}

// The filter sees mode and spelling together, and the same filter shapes the list. One that admits
// only ModeSpelling::own refuses "url-test" and lists "urltest" without it.
std::optional<std::string> strategy_mode_problem_among(std::string_view field, std::string_view text,
                                                       bool (*admits)(ModeText)) {
  const ModeText read = read_strategy_mode(text);
  if (read.mode != StrategyMode::other && admits(read)) return std::nullopt;
  std::string list;
  for (const Spelled& s : kSpellings) {
    if (!admits({s.mode, s.spelling})) continue;
    if (!list.empty()) list += ", ";
    list += s.text;
  }
  return std::string(field) + " 必须是以下之一: " + list;
}

// Gives one spelling per mode, so "自动" read and named again becomes "urltest". For other the
// caller's text comes back unchanged, which keeps an unknown word intact.
std::string mode_name(StrategyMode m, std::string_view text) {
  switch (m) {
    case StrategyMode::selector: return "selector";
    case StrategyMode::urltest: return "urltest";
    case StrategyMode::smart: return "smart";
    case StrategyMode::fallback: return "fallback";
    case StrategyMode::load_balance: return "load-balance";
    case StrategyMode::chain: return "chain";
    case StrategyMode::other: break;
  }
  return std::string(text);
}

}  // namespace zephlin
