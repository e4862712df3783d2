/*
 * Registers groups, probes their members through the kernel API, turns the answers into scores and
 * switches groups to the member their mode prefers. StrategyEngine::pass drives it: it collects
 * names under the groups lock, probes without it, stores results and chooses under it, sends the
 * switches without it, then locks again to record the outcomes. Since groups can change between
 * these steps, each registration gets a generation number that a switch's answer must still match.
 * Scoring and choosing are free functions over EngineGroup, and HttpKernelApi does the requests.
 */
#include "core/strategies/strategy_engine/strategy_engine.hpp"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "core/strategies/strategy_store/strategy.hpp"
#include "core/traffic/clash_api/clash_api.hpp"
#include "platform/http_client.hpp"
#include "util/log.hpp"
#include "core/strategies/strategy_engine/strategy_engine_record.hpp"
#include "util/record_define.hpp"
#include "util/text/utf8.hpp"

namespace zephlin {
namespace strategy_engine {

using namespace std::chrono_literals;

StrategyMode mode_of(std::string_view kind) {
  // Groups are registered under the program's own spellings; any other measures without switching.
  const ModeText m = read_strategy_mode(kind);
  if (m.spelling != ModeSpelling::own) return StrategyMode::selector;
  switch (m.mode) {
    case StrategyMode::load_balance:
    case StrategyMode::fallback:
    case StrategyMode::urltest: return m.mode;
    default: return StrategyMode::selector;
  }
}

const char* snapshot_type(StrategyMode mode) {
  switch (mode) {
    case StrategyMode::load_balance: return "LoadBalance";
    case StrategyMode::fallback: return "Fallback";
    case StrategyMode::urltest: return "UrlTest";
    default: return "Selector";
  }
}

EngineMember unprobed(std::string name) { return EngineMember{std::move(name), std::nullopt, 1.0, 50}; }

EngineMember probe_result(std::string name, std::optional<std::uint64_t> delay_ms) {
  // A score of 30 lies below the default minimum of 50, so a member that gave no delay stops being
  // a candidate under the default configuration.
  if (!delay_ms) return EngineMember{std::move(name), std::nullopt, 1.0, 30};
  // For 250 ms: 250 / 10 = 25, s = 75, and 37.5 + 50 truncates to 87. From 1000 ms on s is 0 and
  // the score stays at 50, which still meets the default minimum. The min keeps the unsigned
  // subtraction from wrapping.
  const std::uint64_t s = 100 - std::min<std::uint64_t>(100, *delay_ms / 10);
  const auto score = static_cast<std::uint32_t>(static_cast<double>(s) * 0.5 + 30.0 + 20.0);
  return EngineMember{std::move(name), delay_ms, 0.0, score};
}

std::vector<std::string> candidates(const EngineGroup& group, const EngineConfig& config) {
  std::vector<std::string> out;
  for (const auto& m : group.members) {
    auto it = group.stats.find(m);
    // The bound is inclusive, so an unprobed member with its 50 points qualifies under the default
    // minimum. A member registered twice is listed twice and so weighs double in load balance.
    if (it != group.stats.end() && it->second.health_score >= config.min_health_score) out.push_back(m);
  }
  return out;
}

std::optional<std::string> choose(const EngineGroup& group, const EngineConfig& config, double fraction) {
  if (group.mode == StrategyMode::selector) return std::nullopt;
  const std::vector<std::string> cands = candidates(group, config);
  if (cands.empty()) return std::nullopt;
  switch (group.mode) {
    case StrategyMode::fallback:
      // The current member stays while it is a candidate, even if one earlier in the list has
      // recovered; this avoids switching back and forth.
      if (group.current && std::find(cands.begin(), cands.end(), *group.current) != cands.end()) return group.current;
      return cands.front();
    case StrategyMode::urltest: {
      const std::string* best = nullptr;
      std::uint64_t best_latency = 0;
      for (const auto& c : cands) {
        const auto& latency = group.stats.at(c).latency;
        if (!latency) continue;
        // Strictly less, so on equal latency the earlier member wins. Candidates without a latency
        // are passed over, and if none has one the first candidate is taken.
        if (!best || *latency < best_latency) {
          best = &c;
          best_latency = *latency;
        }
      }
      return best ? *best : cands.front();
    }
    case StrategyMode::load_balance: {
      std::uint32_t total = 0;
      // Each score is a weight of at least 1, so a member with score 0, admitted by a minimum of
      // 0, can still be drawn. Scores 60 and 90 give a total of 150: fraction 0.3 makes the target
      // 45 and picks the first, 0.5 makes it 75 and picks the second.
      for (const auto& c : cands) total += std::max<std::uint32_t>(1, group.stats.at(c).health_score);
      const double t = std::trunc(static_cast<double>(total) * fraction);
      // Clamped before the cast, because converting a double outside the integer's range is
      // undefined.
      const std::uint32_t target = t <= 0 ? 0 : t >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(t);
      std::uint64_t sum = 0;
      for (const auto& c : cands) {
        sum += std::max<std::uint32_t>(1, group.stats.at(c).health_score);
        if (sum >= target) return c;
      }
      // A fraction below 1 keeps the target within the total, so the loop has returned by then;
      // this serves larger fractions.
      return cands.back();
    }
    default: break;
  }
  return std::nullopt;
}

// Goes through the text one decoded character at a time. "a b/é" becomes "a%20b%2Fé": the space
// and slash are escaped, while the letter é stays as its raw UTF-8 bytes.
std::string encode_path_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = util::text::decode_utf8(text.substr(i));
    // At least one byte is consumed, so the loop advances even if decoding reports length 0. Bytes
    // that do not decode are escaped.
    const std::size_t len = std::max<std::size_t>(1, d.length);
    bool keep = false;
    if (d.valid) {
      const char32_t c = d.value;
      if (c < 0x80) {
        keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~';
      } else {
        const auto cp = static_cast<UChar32>(c);
        const auto type = u_charType(cp);
        keep = u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
               type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
      }
    }
    if (keep) {
      out.append(text.substr(i, len));
    } else {
      for (std::size_t k = 0; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        out.push_back('%');
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
      }
    }
    i += len;
  }
  return out;
}

namespace {

class HttpKernelApi final : public KernelApi {
 public:
  HttpKernelApi(std::shared_ptr<platform::HttpClient> http, std::function<util::Result<std::string>()> secret)
      : http_(std::move(http)), secret_source_(std::move(secret)) {}

  util::Status ready() override {
    // The lock is held while the source is asked, so parallel callers read the secret once; the
    // source must not call back into this object, as the mutex is not recursive. A failure stores
    // nothing, and the next pass asks again.
    std::lock_guard lock(m_);
    if (secret_) return util::Status::success();
    auto s = secret_source_();
    if (!s.ok()) return util::err("the Clash API secret cannot be read: " + s.error());
    secret_ = *s;
    return util::Status::success();
  }

  EngineMember probe_delay(const std::string& member, const EngineConfig& config) override {
    const auto api = endpoint(config);
    // The test address goes through the same encoding, so its own "/", "?" and "&" cannot break up
    // the query.
    const std::string url = clash_api::base_url(config.api_port) + "/proxies/" + encode_path_segment(member) +
                            "/delay?timeout=" + std::to_string(config.probe_timeout.count()) +
                            "&url=" + encode_path_segment(config.test_url);
    // The client waits 2 s longer than the timeout given to the kernel, which leaves the kernel
    // time to report a timeout itself.
    auto r = http_->send(clash_api::make_request(api, "GET", url, config.probe_timeout + 2s));
    std::optional<std::uint64_t> delay;
    if (r.ok() && r.response.status >= 200 && r.response.status <= 299) delay = clash_api::delay_of_reply(r.response.body);
    return probe_result(member, delay);
  }

  SwitchOutcome switch_group(const std::string& group, const std::string& member, const EngineConfig& config) override {
    const auto api = endpoint(config);
    auto req = clash_api::make_request(
        api, "PUT", clash_api::base_url(config.api_port) + "/proxies/" + encode_path_segment(group), 3s);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = util::dump_compact(util::Json{{"name", member}});
    auto r = http_->send(req);
    if (r.response.status >= 200 && r.response.status <= 299) return SwitchOutcome::switched;
    if (r.response.status == 404) return SwitchOutcome::unknown_group;
    // Only a 400 with this text means the group picks for itself; other 400 answers count as
    // failed, which leaves the group open to another try.
    if (r.response.status == 400 && util::text::utf8_lossy(r.response.body).find("Must be a Selector") != std::string::npos)
      return SwitchOutcome::not_selector;
    return SwitchOutcome::failed;
  }

 private:
  clash_api::Endpoint endpoint(const EngineConfig& config) {
    std::lock_guard lock(m_);
    // The endpoint gets a raw client pointer, kept valid by http_, and its own copy of the secret,
    // so the request runs without the lock.
    return clash_api::Endpoint{http_.get(), config.api_port, secret_.value_or("")};
  }

  std::shared_ptr<platform::HttpClient> http_;
  std::function<util::Result<std::string>()> secret_source_;
  std::mutex m_;
  std::optional<std::string> secret_;
};

}  // namespace


std::unique_ptr<KernelApi> http_kernel_api(std::shared_ptr<platform::HttpClient> http,
                                           std::function<util::Result<std::string>()> secret) {
  return std::make_unique<HttpKernelApi>(std::move(http), std::move(secret));
}

// In the keys' byte order: the snapshot was a sorted object before it was a record.
const util::rec::Table<MemberView>& record_table(const MemberView*) {
  using R = MemberView;
  namespace r = util::rec;
  static const r::Table<R> t{"EngineMemberView", {r::required("healthScore", &R::healthScore), r::required("latency", &R::latency),
                                                 r::required("lossRate", &R::lossRate), r::required("tag", &R::tag)}};
  return t;
}
// The pointer is not read; its type selects the overload.
const util::rec::Table<GroupView>& record_table(const GroupView*) {
  using R = GroupView;
  namespace r = util::rec;
  static const r::Table<R> t{"EngineGroupView", {r::required("currentPick", &R::currentPick),
                                                r::required("members", &R::members), r::required("type", &R::type)}};
  return t;
}

}  // namespace strategy_engine

using strategy_engine::EngineGroup;
using strategy_engine::SwitchOutcome;

StrategyEngine::StrategyEngine(std::shared_ptr<strategy_engine::KernelApi> api, strategy_engine::RandomSource& random,
                               util::Logger& log)
    : api_(std::move(api)), random_(random), log_(log) {}

void StrategyEngine::start(std::optional<EngineConfig> config) {
  // Stored before running_ is set, so a pass that this call lets through already sees the new
  // configuration.
  if (config) config_.set(std::move(*config));
  running_.set(true);
}

// A pass checks the flag only at its beginning, so one under way still finishes its probes and
// switches.
void StrategyEngine::stop() { running_.set(false); }
bool StrategyEngine::running() { return running_.copy(); }
StrategyEngine::EngineConfig StrategyEngine::config() { return config_.copy(); }

// The generation counter is not reset: a group registered again under an old name gets a new
// number, and a late answer to the old one cannot match.
void StrategyEngine::clear_groups() { groups_.lock()->clear(); }

void StrategyEngine::upsert_group(const std::string& name, const std::string& kind,
                                  const std::vector<std::string>& members) {
  std::vector<std::string> kept;
  kept.reserve(members.size());
  for (const auto& m : members)
    if (m != "direct" && m != "block") kept.push_back(m);
  // An earlier registration under this name then stays as it is.
  if (kept.empty()) return;
  EngineGroup g;
  g.name = name;
  g.mode = strategy_engine::mode_of(kind);
  auto groups = groups_.lock();
  auto old = groups->find(name);
  for (const auto& m : kept) {
    // Statistics are keyed by name, so a repeated member shares one entry. Only the members in
    // this call get one; those dropped from the group lose theirs.
    if (g.stats.count(m)) continue;
    if (old != groups->end()) {
      if (auto it = old->second.stats.find(m); it != old->second.stats.end()) {
        g.stats.emplace(m, it->second);
        continue;
      }
    }
    g.stats.emplace(m, strategy_engine::unprobed(m));
  }
  // An earlier pick is kept even if it is no longer a member. For a new group the first member is
  // taken as current without a request, so a first pass that chooses it sends no switch.
  g.current = old != groups->end() && old->second.current ? old->second.current : std::optional<std::string>(kept.front());
  g.members = std::move(kept);
  // Taken under the groups lock. As g is a new object, unknown_to_kernel and kernel_picks are
  // false again, which puts a group set aside earlier back into use.
  g.generation = ++next_generation_;
  (*groups)[name] = std::move(g);
}

std::map<std::string, StrategyEngine::EngineMember> StrategyEngine::probe_members(const std::vector<std::string>& names,
                                                                                  const EngineConfig& config) {
  std::map<std::string, EngineMember> out;
  // One request after another, so the length of a pass grows with the number of distinct members.
  for (const auto& n : names)
    if (!out.count(n)) out.emplace(n, api_->probe_delay(n, config));
  return out;
}

void StrategyEngine::pass() {
  if (!running_.copy()) return;
  // One copy serves the whole pass; a configuration set meanwhile applies from the next one.
  const EngineConfig config = config_.copy();

  std::vector<std::string> names;
  {
    auto groups = groups_.lock();
    std::set<std::string> seen;
    for (const auto& [_, g] : *groups) {
      if (g.unknown_to_kernel) continue;
      for (const auto& m : g.members)
        if (seen.insert(m).second) names.push_back(m);
    }
  }
  // Returns before ready(), so the secret is not asked for when there is nothing to probe.
  if (names.empty()) return;
  if (auto st = api_->ready(); !st.ok()) {
    log_.warn("[strategy_engine] pass skipped: " + st.error());
    return;
  }
  const auto results = probe_members(names, config);

  struct Switch {
    std::string group, choice;
    std::uint64_t generation;
    SwitchOutcome outcome = SwitchOutcome::failed;
  };
  std::vector<Switch> switches;
  {
    auto groups = groups_.lock();
    for (auto& [name, g] : *groups) {
      if (g.unknown_to_kernel) continue;
      // One probe updates every group that holds the member. Members registered since the names
      // were collected have no result and keep their old statistics.
      for (auto& [member, stat] : g.stats)
        if (auto it = results.find(member); it != results.end()) stat = it->second;
      // Checked after the statistics are stored, so groups that are not switched still show fresh
      // measurements.
      if (g.mode == StrategyMode::selector || g.kernel_picks) continue;
      // A random number is drawn for load balance alone; the other modes ignore the fraction.
      const double fraction = g.mode == StrategyMode::load_balance ? random_.fraction() : 0.0;
      auto choice = strategy_engine::choose(g, config, fraction);
      if (!choice || (g.current && *g.current == *choice)) continue;
      switches.push_back(Switch{name, *choice, g.generation});
    }
  }
  // The requests go out with no lock held; a registration meanwhile makes its group's answer moot.
  for (auto& s : switches) s.outcome = api_->switch_group(s.group, s.choice, config);

  std::vector<std::string> unknown, self_picking;
  {
    auto groups = groups_.lock();
    for (const auto& s : switches) {
      auto it = groups->find(s.group);
      // The group was removed or registered again while the request ran, so the answer belongs to
      // an earlier state and is dropped.
      if (it == groups->end() || it->second.generation != s.generation) continue;
      if (s.outcome == SwitchOutcome::switched) {
        // The pick changes only once the kernel has accepted it. After a failed switch the old one
        // stays, so a later pass that makes the same choice sends it again.
        it->second.current = s.choice;
      } else if (s.outcome == SwitchOutcome::unknown_group) {
        it->second.unknown_to_kernel = true;
        unknown.push_back(s.group);
      } else if (s.outcome == SwitchOutcome::not_selector) {
        it->second.kernel_picks = true;
        self_picking.push_back(s.group);
      }
    }
  }
  // Logged after the lock is released. A flagged group is not switched again, so the warning comes
  // once per registration.
  for (const auto& g : self_picking)
    log_.warn("[strategy_engine] the kernel's group \"" + g + "\" is no selector and picks its member itself; it is not switched");
  for (const auto& g : unknown)
    log_.warn("[strategy_engine] the kernel has no group \"" + g +
              "\"; it is skipped until the groups are registered again");
}

// Builds a full copy under the lock, so the caller can read it while passes go on. Members appear
// in registered order, repeats included.
std::map<std::string, strategy_engine::GroupView> StrategyEngine::snapshot() {
  std::map<std::string, strategy_engine::GroupView> out;
  auto groups = groups_.lock();
  for (const auto& [name, g] : *groups) {
    strategy_engine::GroupView& view = out[name];
    view.type = strategy_engine::snapshot_type(g.mode);
    view.currentPick = g.current;
    for (const auto& m : g.members) {
      const auto it = g.stats.find(m);
      const EngineMember stat = it != g.stats.end() ? it->second : strategy_engine::unprobed(m);
      // The values must follow the field order of MemberView: score, latency, loss, tag.
      view.members.push_back(strategy_engine::MemberView{stat.health_score, stat.latency, stat.loss_rate, m});
    }
  }
  return out;
}

// The lock is held only inside snapshot(); the conversion to JSON works on the copy.
util::Json StrategyEngine::snapshot_json() { return util::to_sorted(util::rec::write(snapshot())); }

}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::strategy_engine::GroupView);
ZEPHLIN_RECORD_FORM(std::map<std::string, zephlin::strategy_engine::GroupView>);
