#pragma once
// The exit-latency history: one probe of the current exit a minute, a window per exit and one summary
// row per local day, kept in memory behind the "latency_history" lock and in latency-history.json.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::util {
class Logger;
}

namespace zephlin::latency_history {

inline constexpr std::size_t kMaxSamples = 10080;
inline constexpr std::size_t kMaxExitLatencies = 1440;
inline constexpr std::size_t kMaxDays = 30;

struct LatencySample {
  std::string t;  // local RFC 3339 with its offset
  std::optional<std::uint32_t> ms;  // none: the probe failed
  std::string exit;
  bool operator==(const LatencySample&) const = default;
};

struct ExitAgg {
  std::vector<std::int64_t> latencies;  // -1 for a failed probe; at most 1,440
  std::uint64_t ups = 0;                // every probe ever recorded
  bool operator==(const ExitAgg&) const = default;
};

struct LatencyDay {
  std::string date;  // "%a %b %d %Y"
  std::optional<std::uint32_t> avg;
  std::optional<std::uint32_t> p95;
  std::optional<std::uint32_t> min;
  std::optional<std::uint32_t> jitter;
  std::optional<std::uint32_t> lossPct;
  std::uint32_t switches = 0;
  bool operator==(const LatencyDay&) const = default;
};

// The root of latency-history.json.
struct PersistData {
  std::vector<LatencySample> samples;
  std::map<std::string, ExitAgg> exits;
  std::vector<LatencyDay> days;
  bool operator==(const PersistData&) const = default;
};

struct LatencyHistory {
  PersistData data;
  std::filesystem::path path;  // never written to the file; empty: nothing is saved
};

struct LatencySummary {
  std::optional<std::uint32_t> avg;
  std::optional<std::uint32_t> p95;
  std::optional<std::uint32_t> min;
  std::optional<std::uint32_t> jitter;
  bool operator==(const LatencySummary&) const = default;
};

struct HourlySeries {
  std::array<std::uint32_t, 24> avg{};
  std::array<std::uint32_t, 24> jitter{};
};

// The history as the insights screen shows it: the last 24 hours and the last days. Members in key
// order, as the answer always had them.
struct LatencyOverview {
  std::optional<std::uint32_t> avg;
  std::vector<std::optional<std::uint32_t>> avg7d;
  std::vector<std::uint32_t> curve24h;
  std::vector<LatencyDay> days;
  std::optional<std::uint32_t> jitter;
  std::vector<std::uint32_t> jitter24h;
  std::optional<std::uint32_t> min;
  std::optional<std::uint32_t> p95;
  std::vector<std::uint32_t> switches7d;
  std::vector<std::optional<double>> uptime7d;  // 100 less the day's loss, null without one
};

// Missing root keys read as empty, unknown keys are skipped, a missing optional figure is null; a
// sample without "t" or "exit", a day without "date" or "switches", a wrong type or a repeated key
// rejects the text. No count limits apply here.
util::Result<PersistData> parse(std::string_view text);
// Compact, keys in record order, absent figures as null.
std::string serialize(const PersistData& data);

// latency-history.json of the data folder; missing, unreadable or rejected gives an empty history (a
// file that is there but cannot be taken is set aside first, with a warning).
LatencyHistory load(const std::filesystem::path& data_dir, util::Logger& log);
// One probe at `now`: the sample, the exit's window and today's row, trimmed to their limits, then
// saved; a failed save is given back (the next record writes the whole history again).
util::Status record_minute(LatencyHistory& history, bool reachable, std::uint32_t latency_ms, const std::string& exit,
                   std::uint32_t switches, std::chrono::system_clock::time_point now);
// Empties the history and deletes its file; a failed delete is ignored.
void clear(LatencyHistory& history);

// 24 windows of one hour aligned on now, oldest first, over samples with a latency at most 24 h old.
HourlySeries hourly_series(const PersistData& data, std::chrono::system_clock::time_point now);
// Over the samples of the last 24 hours that have a latency (future stamps included).
LatencySummary summary_24h(const PersistData& data, std::chrono::system_clock::time_point now);

// The figures of one day from its successful latencies: rounded mean, p95 at floor(0.95 n), min and
// the population deviation about the rounded mean. All absent for no value.
LatencySummary figures_of(std::vector<std::uint32_t> values);

}  // namespace zephlin::latency_history
