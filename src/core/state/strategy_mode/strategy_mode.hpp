#pragma once
// The words a strategy, preset, template group or the settings name a way of picking by, and the one
// parser every reader goes through. Below the stores, so the settings' check reads it too.
#include <optional>
#include <string>
#include <string_view>

namespace zephlin {

// How a strategy, preset or template group picks its member. Its texts come in several spellings:
// the kernel's ("urltest", "url-test", "load-balance", "loadbalance"), the front end's Chinese ones
// ("手动", "自动", "智能", "负载均衡", "故障转移") and "smart"; every reader goes through the one parser.
enum class StrategyMode { selector, urltest, smart, fallback, load_balance, chain, other };
// Where a spelling comes from: the program's and the kernel's own words, the Clash configuration's
// "url-test" that imported templates keep, the front end's Chinese words; `none` for `other`.
enum class ModeSpelling { own, clash, front_end, none };
struct ModeText {
  StrategyMode mode;
  ModeSpelling spelling;
};
// Exact texts only; anything else (empty included) is `other`.
ModeText read_strategy_mode(std::string_view text);
StrategyMode parse_strategy_mode(std::string_view text);
// Why text is none of the spellings (naming field and the spellings), or nothing. A preset and a
// service policy also take "select".
std::optional<std::string> strategy_mode_problem(std::string_view field, std::string_view text,
                                                 bool select_too = false);
// The same for the spellings admits takes (and names only those).
std::optional<std::string> strategy_mode_problem_among(std::string_view field, std::string_view text,
                                                       bool (*admits)(ModeText));
// The kernel's spelling of an engine-driven or self-choosing mode ("urltest", "smart", "fallback",
// "load-balance", "selector", "chain"); `other` gives the text back as it was.
std::string mode_name(StrategyMode mode, std::string_view text);
// Url test and smart choose their member by themselves: the kernel's url test carries them, and a
// pick by hand turns them into a selector.
inline bool chooses_by_itself(StrategyMode m) { return m == StrategyMode::urltest || m == StrategyMode::smart; }
// The kinds a pick by hand turns into "selector": the self-choosing ones, except in the Clash
// spelling "url-test" of an imported group, which stays as written.
inline bool pick_makes_selector(ModeText m) { return chooses_by_itself(m.mode) && m.spelling != ModeSpelling::clash; }
inline bool pick_makes_selector(std::string_view kind) { return pick_makes_selector(read_strategy_mode(kind)); }
// A preset's or policy's "select" (beside the spellings), a pick by hand and smart: the chosen
// member goes first in the group.
inline bool keeps_selected_first(std::string_view text) {
  const StrategyMode m = parse_strategy_mode(text);
  return text == "select" || m == StrategyMode::selector || m == StrategyMode::smart;
}
// The kernel group a strategy's kind (or the settings' group mode) runs as, for every reader
// (generation, the strategies view): "urltest" for the modes that choose by themselves, "selector" for
// every other (fallback and load balance are selectors the strategy engine switches).
inline const char* kernel_group_type(StrategyMode m) { return chooses_by_itself(m) ? "urltest" : "selector"; }
// A preset's: only the url test is the kernel's own; a smart preset is a selector the quality pass
// switches.
inline const char* preset_group_type(StrategyMode m) { return m == StrategyMode::urltest ? "urltest" : "selector"; }
// A mode as the settings, presets and service policies hold it: "select" reads as a selector beside
// the spellings above.
inline StrategyMode parse_mode_or_select(std::string_view text) {
  return text == "select" ? StrategyMode::selector : parse_strategy_mode(text);
}
// Fallback and load balance: the strategy engine picks the member through the kernel's API.
inline bool engine_driven(StrategyMode m) { return m == StrategyMode::fallback || m == StrategyMode::load_balance; }

}  // namespace zephlin
