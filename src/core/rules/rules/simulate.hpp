#pragma once
// Which route rule a destination would meet: a small model of the kernel's rule engine over a
// generated route section. Domain, suffix, keyword, regex (RE2, the kernel's dialect), CIDR, rule sets
// and logical rules are evaluated; other conditions are ignored.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rules/rules/rule_set_names.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::platform {
class ProcessRunner;
}

namespace zephlin::rules {

struct SimulationCache;

struct SimulationContext {
  std::filesystem::path data_dir;  // rule-set files live in its "rulesets"
  std::map<std::string, std::string> local_paths;  // kernel tag → file, from route.rule_set
  RuleSetTagMap tag_index;
  std::optional<std::filesystem::path> kernel;  // present only when the file exists
  platform::ProcessRunner* runner = nullptr;    // needed to decompile binary sets
  std::chrono::milliseconds decompile_timeout{15000};
  // Re-downloads a remote set by id; empty: no re-download.
  std::function<void(const std::string& id)> redownload;
  // The two diagnostic lines; the standard error stream when empty.
  std::function<void(const std::string& line)> note;
  // Documents and compiled patterns already read in this simulation.
  std::shared_ptr<SimulationCache> cache;
  // Names of the rule sets a match needed and found nothing cached for, in the order first met.
  std::vector<std::string> missing;

  SimulationContext();
  ~SimulationContext();
  SimulationContext(SimulationContext&&) noexcept;
  SimulationContext& operator=(SimulationContext&&) noexcept;
};

// Local path table of a configuration's "route"."rule_set" list: local sets with string tag and path.
std::map<std::string, std::string> local_rule_set_paths(const util::Json* route_rule_sets);

// The target as compared: trimmed, lower-cased.
std::string normalise_target(std::string_view target);

std::optional<std::string> match_route_rule(const util::Json& rule, std::string_view target, SimulationContext& ctx);
std::optional<std::string> match_rule_set(const std::string& tag, std::string_view target, SimulationContext& ctx);
std::optional<util::Json> read_json_file(const std::filesystem::path& path);

// The first rule of `rules` that catches the target: its position and reason.
struct RuleMatch {
  std::size_t index = 0;
  std::string reason;
};
std::optional<RuleMatch> first_matching_rule(const util::Json& rules, std::string_view target, SimulationContext& ctx);

// Runs "rule-set decompile IN -o OUT"; an error when it cannot start, times out (the process is killed)
// or exits non-zero. The error holds the kernel's standard error on a non-zero exit, the time-out on one,
// and is empty where there is nothing to tell.
util::Status decompile_rule_set(const SimulationContext& ctx, const std::filesystem::path& in,
                                const std::filesystem::path& out);

}  // namespace zephlin::rules
