#pragma once
// A subscription source: a subscription the user added by its URL, with its refresh choices, the
// outcome of its last download and the provider's plan information.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin {

// The refresh periods a source takes.
inline constexpr std::array<std::string_view, 5> kSourcePeriods{"off", "6h", "12h", "24h", "weekly"};
constexpr bool is_source_period(std::string_view word) {
  for (std::string_view p : kSourcePeriods)
    if (p == word) return true;
  return false;
}

struct SubSource {
  std::string id;  // "sub_" + UUID v4
  std::string name;
  std::string url;  // byte for byte; an import of the same text reuses the source
  std::string sourceType;
  std::optional<std::string> lastStatus;  // "ok" or "error: ..."
  std::optional<std::string> lastUpdate;  // RFC 3339
  std::string autoUpdate;                 // one of kSourcePeriods
  std::string updateChannel;              // "direct" or "proxy"
  std::string createdAt;
  std::uint64_t nodeCount = 0;
  std::optional<util::JsonValue> planInfo;
  bool operator==(const SubSource&) const = default;
};

namespace sub_source_store {

// An independent copy (plan information included).
SubSource clone_source(const SubSource& source);

}  // namespace sub_source_store
}  // namespace zephlin
