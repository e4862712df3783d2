/*
 * Plain value types that hold a strategy as it is stored, without checking what the texts contain.
 * Equality is defaulted throughout, so it compares member by member and list order counts.
 */
#pragma once
// A routing strategy: a named group of members (nodes, other strategies, "direct"/"block") with an
// optional routing role.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"
#include "core/state/strategy_mode/strategy_mode.hpp"

namespace zephlin {

// How ref is to be read depends on type, so the two have to be changed together.
struct StrategyMember {
  std::string type;  // "exit" (node id), "strategy" (id or name), "special" ("direct"/"block")
  std::string ref;
  bool operator==(const StrategyMember&) const = default;
};

struct Classifier {
  std::string type;
  std::string ref;
  bool operator==(const Classifier&) const = default;
};

// An optional keeps "not given" apart from an empty value: a note of "" differs from no note, and
// an empty classifiers list from none.
struct Strategy {
  std::string id;
  std::string name;
  std::string kind;
  std::vector<StrategyMember> members;
  std::optional<std::string> selectedMemberId;
  std::optional<std::string> classifierType;
  std::optional<std::string> classifierRef;
  std::optional<std::vector<Classifier>> classifiers;
  std::optional<std::string> behavior;
  std::optional<std::string> target;
  std::optional<util::JsonValue> routeOptions;
  std::optional<bool> enabled;
  std::optional<std::int64_t> priority;
  std::optional<std::string> note;
  std::optional<std::string> sourceTemplateId;
  std::optional<std::string> sourceSubscriptionId;
  std::optional<std::string> sourceSubscriptionName;
  std::optional<std::string> tag;
  std::optional<std::vector<std::string>> nodeIds;
  std::optional<std::uint64_t> nodeCount;
  std::optional<bool> needsConfirmation;
  std::optional<std::string> targetStrategyId;
  std::string createdAt;
  std::string updatedAt;
  // Covers the timestamps too, so two strategies that differ only in updatedAt are unequal.
  bool operator==(const Strategy&) const = default;
};

}  // namespace zephlin
