#pragma once
// The argument records of the rule-set and preset commands.
#include <optional>
#include <string>
#include <vector>

namespace zephlin {

struct AddRuleSetInput {
  std::string name;
  std::string type;
  std::optional<std::string> url;
  std::string autoUpdate = "24h";
  std::string channel = "direct";
  std::optional<std::string> format;  // read and not kept
};

struct UpsertPresetInput {
  std::optional<std::string> id;
  std::string name;
  std::string mode;
  std::vector<std::string> nodeIds;
  std::optional<std::string> selectedNodeId;
};

// Each field given (an empty text included) or not.
struct UpdateRuleSetInput {
  std::optional<std::string> autoUpdate;
  std::optional<std::string> channel;
  std::optional<std::string> content;
};

}  // namespace zephlin
