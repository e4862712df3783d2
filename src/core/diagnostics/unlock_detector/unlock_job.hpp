#pragma once
// The unlock detection's job record and rows, and the inputs of its commands.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zephlin::unlock_detector {

// One node's row: service name → "解锁", "受限", "失败" or "未测" (sorted by name).
struct UnlockNodeResult {
  std::string nodeId;
  std::string nodeName;
  std::string server;
  std::uint16_t port = 0;
  std::optional<std::string> ip;
  std::optional<std::string> country;
  std::map<std::string, std::string> services;
  bool operator==(const UnlockNodeResult&) const = default;
};

struct UnlockJob {
  bool running = false;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::vector<UnlockNodeResult> results;  // in the order the nodes finished
  std::optional<std::string> error;       // the latest setup failure of a node's test
  std::optional<std::uint64_t> startedAt;  // Unix milliseconds
  std::optional<std::uint64_t> finishedAt;
  bool operator==(const UnlockJob&) const = default;
};

// {"nodeIds"}: none (absent or null) means every node.
struct StartUnlockInput {
  std::optional<std::vector<std::string>> nodeIds;
};

// {"nodeIds", "mode"}: the nodes of the strategy made from a detection, and its kind.
struct ApplyUnlockInput {
  std::vector<std::string> nodeIds;
  std::string mode = "urltest";
};

util::OJson to_json(const UnlockNodeResult& row);
util::OJson to_json(const UnlockJob& job);

}  // namespace zephlin::unlock_detector
