#pragma once
// The "input" arguments of the add and refresh commands.
#include <optional>
#include <string>

#include "util/json_value.hpp"

namespace zephlin::commands::subscriptions {

struct FetchSubscriptionInput {
  std::string url;
  std::optional<std::string> source;
  std::optional<std::string> name;
  std::optional<util::JsonValue> autoUpdate;  // any value; only a known period is stored
  std::optional<std::string> updateChannel;
  std::optional<bool> importStrategy;
  std::optional<bool> dontAskAgain;
};
struct UpdateSourceInput {
  std::string id;
};

}  // namespace zephlin::commands::subscriptions
