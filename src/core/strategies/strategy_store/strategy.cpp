#include "core/strategies/strategy_store/strategy.hpp"

#include "core/strategies/strategy_store/strategy_record.hpp"
#include "util/record_define.hpp"

namespace zephlin {
namespace rec = util::rec;

namespace {
struct Spelled {
  std::string_view text;
  StrategyMode mode;
  ModeSpelling spelling;
};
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

ModeText read_strategy_mode(std::string_view t) {
  for (const Spelled& s : kSpellings)
    if (s.text == t) return {s.mode, s.spelling};
  return {StrategyMode::other, ModeSpelling::none};
}

StrategyMode parse_strategy_mode(std::string_view t) { return read_strategy_mode(t).mode; }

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

const rec::Table<StrategyMember>& record_table(const StrategyMember*) {
  using M = StrategyMember;
  static const rec::Table<M> t{"StrategyMember", {rec::required("type", &M::type), rec::required("ref", &M::ref)}};
  return t;
}

const rec::Table<Classifier>& record_table(const Classifier*) {
  using C = Classifier;
  static const rec::Table<C> t{"Classifier", {rec::required("type", &C::type), rec::required("ref", &C::ref)}};
  return t;
}

const rec::Table<Strategy>& record_table(const Strategy*) {
  using S = Strategy;
  static const rec::Table<S> t{"Strategy",
                               {
                                   rec::defaulted("id", &S::id),
                                   rec::required("name", &S::name),
                                   rec::required("kind", &S::kind),
                                   rec::required("members", &S::members),
                                   rec::optional("selectedMemberId", &S::selectedMemberId),
                                   rec::optional("classifierType", &S::classifierType),
                                   rec::optional("classifierRef", &S::classifierRef),
                                   rec::optional("classifiers", &S::classifiers),
                                   rec::optional("behavior", &S::behavior),
                                   rec::optional("target", &S::target),
                                   rec::optional("routeOptions", &S::routeOptions),
                                   rec::optional("enabled", &S::enabled),
                                   rec::optional("priority", &S::priority),
                                   rec::optional("note", &S::note),
                                   rec::optional("sourceTemplateId", &S::sourceTemplateId),
                                   rec::optional("sourceSubscriptionId", &S::sourceSubscriptionId),
                                   rec::optional("sourceSubscriptionName", &S::sourceSubscriptionName),
                                   rec::optional("tag", &S::tag),
                                   rec::optional("nodeIds", &S::nodeIds),
                                   rec::optional_usize("nodeCount", &S::nodeCount),
                                   rec::optional("needsConfirmation", &S::needsConfirmation),
                                   rec::optional("targetStrategyId", &S::targetStrategyId),
                                   rec::defaulted("createdAt", &S::createdAt),
                                   rec::defaulted("updatedAt", &S::updatedAt),
                               }};
  return t;
}

namespace strategy_store {

util::OJson strategy_reply_item(const Strategy& s, util::OJson nodes, std::uint64_t node_count,
                                std::string_view group_kind) {
  util::OJson o = rec::write(s);
  o.erase("nodeCount");
  o["nodes"] = std::move(nodes);
  o["nodeCount"] = node_count;
  o["groupKind"] = std::string(group_kind);
  return o;
}

}  // namespace strategy_store
}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::StrategyMember);
ZEPHLIN_RECORD(zephlin::Classifier);
ZEPHLIN_RECORD(zephlin::Strategy);
