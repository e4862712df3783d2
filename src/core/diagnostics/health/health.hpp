#pragma once
// The health of the connection's current exit: three delay tests of the first exit candidate that
// answers, as average delay, jitter, loss and availability (control measures it).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/traffic/clash_api/clash_api.hpp"
#include "util/json.hpp"

namespace zephlin::health {

inline constexpr std::uint32_t kTests = 3;
inline constexpr std::uint64_t kTestTimeoutMs = 2500;

// From the kernel's "proxies" object: the selected node, the route's final outbound (after what it
// now uses), the first group (after what it now uses) and the first real outbound, neighbouring
// repeats folded.
std::vector<std::string> exit_candidates(const util::Json& proxies, const std::string& selected_name,
                                         const std::string& final_outbound);

// The health of an exit: the figures are null when nothing was measured.
struct HealthSummary {
  bool ok = true;
  std::optional<std::uint64_t> latency;
  std::optional<std::uint64_t> jitter;
  std::optional<std::uint32_t> loss;
  std::optional<std::uint32_t> availability;
  std::optional<std::string> tag;
  // Only when the test target was out of reach directly as well: nothing is known of the exit.
  std::optional<bool> unknown;
  std::optional<std::string> error;
};

// A probe of `tag`, or nothing measured.
HealthSummary summary(const std::optional<clash_api::QualityProbe>& probe, const std::optional<std::string>& tag);

}  // namespace zephlin::health
