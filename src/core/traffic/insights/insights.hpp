#pragma once
// The traffic insights: bytes per destination host, per exit and per action, the blocked count and
// the total, folded from the kernel's connection list and kept behind the "insights_state" lock and
// in insights.json.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/traffic/clash_api/clash_api.hpp"
#include "core/traffic/insights/statistics.hpp"
#include "core/traffic/latency_history/latency_history.hpp"
#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin::util {
class Logger;
}

namespace zephlin::insights {

// Hosts and exits beyond these counts share one entry, so a scan of many names cannot grow the
// tables (and insights.json) without end.
inline constexpr std::size_t kMaxHosts = 100000;
inline constexpr std::size_t kMaxExits = 10000;
inline constexpr const char* kOverflowName = "其他";
inline constexpr std::size_t kTopEntries = 20;

struct TrafficEntry {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const TrafficEntry&) const = default;
};

struct ActionBytes {
  std::uint64_t direct = 0;
  std::uint64_t block = 0;
  std::uint64_t proxy = 0;
  bool operator==(const ActionBytes&) const = default;
};

// insights.json. All five figures are required; "day_key" (the local "%Y-%m-%d" the day counters
// belong to) is absent from older files.
struct InsightsSnapshot {
  std::map<std::string, TrafficEntry> host_traffic;
  std::map<std::string, TrafficEntry> exit_traffic;
  ActionBytes today_by_action;
  std::uint64_t today_blocked = 0;
  std::uint64_t total_bytes = 0;
  std::string day_key;
  bool operator==(const InsightsSnapshot&) const = default;
};

struct InsightsState {
  std::unordered_map<std::string, TrafficEntry> host_traffic;
  std::unordered_map<std::string, TrafficEntry> exit_traffic;
  ActionBytes today_by_action;
  std::uint64_t today_blocked = 0;
  std::uint64_t total_bytes = 0;
  std::string day_key;
  // Upload and download totals of each connection id in the previous sample; never saved.
  struct Seen {
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    std::uint64_t pass = 0;  // the last fold that listed it
  };
  std::unordered_map<std::string, Seen> seen;
  std::uint64_t passes = 0;
  std::optional<std::chrono::system_clock::time_point> last_sample_at;
  // The kernel's own upload and download totals at the previous sample: what they grew by beyond the
  // listed connections' growth went through connections that closed between samples.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> kernel_totals;

  // What connect does: the open connections count their whole totals again at the next sample.
  void forget_connections() {
    seen.clear();
    last_sample_at.reset();
    kernel_totals.reset();
  }
};

enum class Action { direct, block, proxy };

// The host a connection is counted under: lower case, brackets gone, a port cut only from
// "host:port" or "[v6]:port" (a bare IPv6 address stays whole); "未知 IP" without host or address.
std::string host_key(const clash_api::ClashConnection& c);
// The first chain entry that is no built-in outbound; else "拦截", "直连" or "代理" by what the chain
// and the rule text say.
std::string exit_name(const clash_api::ClashConnection& c);
Action action_of(const clash_api::ClashConnection& c, std::string_view exit);

// Adds each connection's growth since the previous sample (the whole totals for a new id) to its
// host, its exit, its action and the total; a blocked connection that grew adds 1 to the blocked count.
// With the kernel's totals (upload, download) of the same answer, the total also counts what went
// through connections that opened and closed between two samples, or grew after their last listing.
void aggregate_traffic(InsightsState& state, const std::vector<clash_api::ClashConnection>& connections,
                       std::chrono::system_clock::time_point now,
                       std::optional<std::pair<std::uint64_t, std::uint64_t>> kernel_totals = std::nullopt);
// Empties the tables, the figures and the seen connections; writes nothing.
void reset_snapshot(InsightsState& state);

InsightsSnapshot snapshot_of(const InsightsState& state);
// Adds a stored snapshot into the state.
void restore_snapshot(InsightsState& state, const InsightsSnapshot& snapshot);
util::Result<InsightsSnapshot> parse_snapshot(std::string_view text);
std::string serialize_insights_snapshot(const InsightsSnapshot& snapshot);
// insights.json of the data folder, through a temporary file.
util::Status save_snapshot(const InsightsState& state, const std::filesystem::path& data_dir);
// The stored snapshot, or nothing when the file is missing, unreadable or does not parse (such a file
// is set aside first, with a warning).
std::optional<InsightsSnapshot> load_snapshot(const std::filesystem::path& data_dir, util::Logger& log);

struct NamedTraffic {
  std::string name;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const NamedTraffic&) const = default;
};

struct TrafficRange {
  std::uint64_t total24h = 0;
  std::uint64_t total7d = 0;
  std::uint64_t total30d = 0;
  bool operator==(const TrafficRange&) const = default;
};

// One day of the insights screen's week. Members in key order, as the answer always had them.
struct DailyRow {
  std::uint64_t block = 0;
  std::string date;
  std::uint64_t direct = 0;
  std::uint64_t proxy = 0;
  std::uint64_t totalBytes = 0;
  bool operator==(const DailyRow&) const = default;
};

struct InsightsResult {
  bool ok = true;
  bool connected = false;
  std::uint64_t todayTotal = 0;
  ActionBytes todayByAction;
  std::uint64_t todayBlocked = 0;
  std::uint64_t proxyRatio = 0;
  std::vector<NamedTraffic> topDomains;
  std::vector<NamedTraffic> topExits;
  TrafficRange range;
  std::vector<DailyRow> daily;
  latency_history::LatencyOverview latency;
  std::string status;
};

// The largest entries by up + down, at most `limit`; equal sums are ordered by name.
std::vector<NamedTraffic> top_entries(const std::unordered_map<std::string, TrafficEntry>& table,
                                      std::size_t limit = kTopEntries);
// Today's bytes, and the stored days of the last 7 and 30 local days added to them.
TrafficRange traffic_range(const std::vector<insights::DailyStatsRecord>& records, std::uint64_t today_total,
                           std::chrono::system_clock::time_point now);
InsightsResult build_result(const InsightsState& state, bool connected, bool tun, std::vector<DailyRow> daily,
                            latency_history::LatencyOverview latency, const TrafficRange& range);
util::OJson to_json(const InsightsResult& result);

// A CSV field per RFC 4180, with a leading "=", "+", "-" or "@" made inert for spreadsheets.
std::string csv_field(std::string_view text);

}  // namespace zephlin::insights
