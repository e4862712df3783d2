#pragma once
// Keeps the kernel groups the program steers itself (fallback and load-balancing ones) on a good
// member while connected: each pass probes every member through the kernel API and switches a group
// when the choice differs from the member it last set. Nothing of it is saved.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/endpoints/endpoints.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "util/ids.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::platform {
class HttpClient;
}
namespace zephlin::util {
class Logger;
}

namespace zephlin {

namespace strategy_engine {

// How the engine runs a group: load balance, fallback or url test for the program's own spellings of
// them (the one mode parser); anything else, the Clash "url-test" and the front end's words
// included, is a selector, measured without switching.
StrategyMode mode_of(std::string_view kind);
// The snapshot's "type": "LoadBalance", "Fallback", "UrlTest", "Selector".
const char* snapshot_type(StrategyMode mode);

struct EngineConfig {
  std::string test_url = endpoints::kConnectivityCheck;
  std::chrono::milliseconds probe_timeout{5000};
  std::uint32_t min_health_score = 50;
  std::uint16_t api_port = 9090;
  bool operator==(const EngineConfig&) const = default;
};

struct EngineMember {
  std::string name;
  std::optional<std::uint64_t> latency;
  double loss_rate = 1.0;
  std::uint32_t health_score = 50;
  bool operator==(const EngineMember&) const = default;
};
// What the snapshot shows of a member and of a group; the field tables are in
// strategy_engine_record.hpp.
struct MemberView {
  std::uint32_t healthScore = 50;
  std::optional<std::uint64_t> latency;  // null until a probe answered
  double lossRate = 1.0;
  std::string tag;
};
struct GroupView {
  std::optional<std::string> currentPick;
  std::vector<MemberView> members;
  std::string type;
};
// Registered and not yet probed: no latency, loss 1.0, score 50.
EngineMember unprobed(std::string name);
// A probe's outcome: with a delay, score (100 - min(100, d/10)) * 0.5 + 50 truncated; without, 30.
EngineMember probe_result(std::string name, std::optional<std::uint64_t> delay_ms);

struct EngineGroup {
  std::string name;
  std::vector<std::string> members;  // registered order, repeats kept, "direct"/"block" taken out
  std::optional<std::string> current;
  std::map<std::string, EngineMember> stats;
  StrategyMode mode = StrategyMode::selector;  // as mode_of gives it
  std::uint64_t generation = 0;  // which registration this is; a switch answered later must match it
  bool unknown_to_kernel = false;  // the kernel answered 404 to a switch: skipped until registered again
  bool kernel_picks = false;       // the kernel's group is no selector: measured, never switched
};

// The members with a statistics entry whose score reaches the minimum, in member order.
std::vector<std::string> candidates(const EngineGroup& group, const EngineConfig& config);
// The member the mode picks among the candidates; `fraction` in [0, 1) drives the weighted draw of
// LoadBalance. Nothing for Selector groups and when no member is a candidate.
std::optional<std::string> choose(const EngineGroup& group, const EngineConfig& config, double fraction);

// A character stays when it is an ASCII letter or digit, Alphabetic, of category Nd/Nl/No, or one
// of "-._~"; every other one becomes "%XX" per UTF-8 byte.
std::string encode_path_segment(std::string_view text);

using RandomSource = util::RandomSource;

// not_selector: the kernel's group picks its member itself (a urltest group answers 400 "Must be a Selector").
enum class SwitchOutcome { switched, unknown_group, not_selector, failed };

// The engine's side of the kernel API; a pass talks to the kernel only through this.
class KernelApi {
 public:
  virtual ~KernelApi() = default;
  // Called once at the start of a pass; a failure skips the pass (no request is sent).
  virtual util::Status ready() { return util::Status::success(); }
  virtual EngineMember probe_delay(const std::string& member, const EngineConfig& config) = 0;
  virtual SwitchOutcome switch_group(const std::string& group, const std::string& member,
                                     const EngineConfig& config) = 0;
};

// Over HTTP on 127.0.0.1 at the configuration's port, with the API secret as a Bearer token.
// The secret is asked for once and kept (it never changes).
std::unique_ptr<KernelApi> http_kernel_api(std::shared_ptr<platform::HttpClient> http,
                                           std::function<util::Result<std::string>()> secret);

}  // namespace strategy_engine

class StrategyEngine {
 public:
  using EngineConfig = strategy_engine::EngineConfig;
  using EngineMember = strategy_engine::EngineMember;

  StrategyEngine(std::shared_ptr<strategy_engine::KernelApi> api, strategy_engine::RandomSource& random,
                 util::Logger& log);
  StrategyEngine(const StrategyEngine&) = delete;
  StrategyEngine& operator=(const StrategyEngine&) = delete;

  // A given configuration replaces the stored one whole; then passes run.
  void start(std::optional<EngineConfig> config = std::nullopt);
  // Passes stop; groups and statistics stay.
  void stop();
  bool running();
  EngineConfig config();

  void clear_groups();
  // Members other than "direct"/"block"; with none left nothing is registered. Statistics and the
  // current member of an earlier registration under the name carry over.
  void upsert_group(const std::string& name, const std::string& kind, const std::vector<std::string>& members);

  // One pass: probe every distinct member once, then switch each group whose choice changed. No lock
  // is held across a request; a switch counts only for the registration it was chosen in.
  void pass();

  // Group name -> {"type", "currentPick", "members": [{"tag", "latency", "lossRate", "healthScore"}]}.
  // Every group the engine keeps, by its kernel tag.
  std::map<std::string, strategy_engine::GroupView> snapshot();
  util::Json snapshot_json();

  std::map<std::string, EngineMember> probe_members(const std::vector<std::string>& names, const EngineConfig& config);

 private:
  std::shared_ptr<strategy_engine::KernelApi> api_;
  strategy_engine::RandomSource& random_;
  util::Logger& log_;
  util::Guarded<EngineConfig> config_{"config"};
  util::Guarded<std::map<std::string, strategy_engine::EngineGroup>> groups_{"groups"};
  util::Guarded<bool> running_{"running", false};
  std::uint64_t next_generation_ = 0;  // under the groups lock
};

}  // namespace zephlin
