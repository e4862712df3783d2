#pragma once
// One item of the strategies reply; its field table is in strategy.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/strategies/strategy_store/strategy.hpp"

namespace zephlin::strategy_store {

// The record's keys, then "nodes", "nodeCount", "groupKind" and, when given, "memberNodeIds". The
// computed count replaces a stored "nodeCount", so the key appears once.
struct StrategyReplyItem {
  Strategy strategy;
  std::vector<ProxyNode> nodes;
  std::uint64_t nodeCount = 0;
  std::optional<std::string> groupKind;  // null when the strategy makes no group
  std::optional<std::vector<std::string>> memberNodeIds;
};

}  // namespace zephlin::strategy_store
