/*
 * Keeps a bounded history of latency samples, per-exit values and day rows, and derives figures
 * from it. record_minute appends a sample, rebuilds today's row from the samples still held and
 * writes everything to disk; hourly_series and summary_24h only read, and work from the raw
 * samples, not the day rows. All of them share one data object and take no lock here, so calls
 * that change it must not overlap with others. An empty path keeps the history in memory only.
 */
#include "core/traffic/latency_history/latency_history.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/traffic/latency_history/latency_record.hpp"
#include "util/record_define.hpp"
#include "util/store_file.hpp"
#include "util/time_util.hpp"

namespace zephlin::latency_history {
namespace rec = util::rec;

// A sample without "ms" records an attempt that got no answer. It counts towards the day's loss
// but is left out of the latency figures.
const rec::Table<LatencySample>& record_table(const LatencySample*) {
  using R = LatencySample;
  static const rec::Table<R> t{"LatencySample",
                               {rec::required("t", &R::t), rec::optional("ms", &R::ms, true),
                                rec::required("exit", &R::exit)}};
  return t;
}

const rec::Table<ExitAgg>& record_table(const ExitAgg*) {
  using R = ExitAgg;
  static const rec::Table<R> t{"ExitAgg", {rec::required("latencies", &R::latencies), rec::required("ups", &R::ups)}};
  return t;
}

// The figures are optional because a day may have no successful sample; such a day still has a
// loss percentage and its switches.
const rec::Table<LatencyDay>& record_table(const LatencyDay*) {
  using R = LatencyDay;
  static const rec::Table<R> t{"LatencyDay",
                               {rec::required("date", &R::date), rec::optional("avg", &R::avg, true),
                                rec::optional("p95", &R::p95, true), rec::optional("min", &R::min, true),
                                rec::optional("jitter", &R::jitter, true), rec::optional("lossPct", &R::lossPct, true),
                                rec::required("switches", &R::switches)}};
  return t;
}

const rec::Table<LatencyOverview>& record_table(const LatencyOverview*) {
  using R = LatencyOverview;
  static const rec::Table<R> t{"LatencyOverview",
                               {rec::required("avg", &R::avg), rec::required("avg7d", &R::avg7d),
                                rec::required("curve24h", &R::curve24h), rec::required("days", &R::days),
                                rec::required("jitter", &R::jitter), rec::required("jitter24h", &R::jitter24h),
                                rec::required("min", &R::min), rec::required("p95", &R::p95),
                                rec::required("switches7d", &R::switches7d), rec::required("uptime7d", &R::uptime7d)}};
  return t;
}

const rec::Table<PersistData>& record_table(const PersistData*) {
  using R = PersistData;
  static const rec::Table<R> t{"PersistData",
                               {rec::defaulted("samples", &R::samples), rec::defaulted("exits", &R::exits),
                                rec::defaulted("days", &R::days)}};
  return t;
}

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kHourMs = 3'600'000;

// Converting a double outside the target range is undefined, so both ends are cut off first. The
// negated comparison also catches NaN, which becomes 0 like negative values.
std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::int64_t unix_ms(std::chrono::system_clock::time_point tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

// The sample's calendar date at the offset written in its own stamp.
std::optional<std::string> sample_date(const LatencySample& s) {
  // Using the stamp's own offset keeps a sample on the day it was taken. One at 00:30 with offset
  // +08:00 belongs to that date, although UTC is still on the day before.
  auto t = time_util::parse_rfc3339(s.t);
  if (!t) return std::nullopt;
  return time_util::display_date_at(t->seconds, t->offset_seconds);
}

// Calls f with the time and latency of each answered sample at most 24 hours old, the limit
// included. Unreadable stamps are skipped. Only the age is bounded, so a sample stamped later than
// now also gets through.
template <class F>
void for_recent(const PersistData& data, std::int64_t now_ms, F&& f) {
  for (const auto& s : data.samples) {
    if (!s.ms) continue;
    auto t = time_util::parse_rfc3339(s.t);
    if (!t) continue;
    const std::int64_t at = t->unix_ms();
    if (now_ms - at <= kDayMs) f(at, *s.ms);
  }
}

}  // namespace

util::Result<PersistData> parse(std::string_view text) { return rec::read_text<PersistData>(text); }

std::string serialize(const PersistData& data) { return util::dump_compact(rec::write(data)); }

// With no directory the path stays empty, and the later functions then leave the disk alone. If
// the store yields nothing, the history starts empty but keeps its path, so the next record writes
// there.
LatencyHistory load(const std::filesystem::path& data_dir, util::Logger& log) {
  LatencyHistory h;
  if (data_dir.empty()) return h;
  h.path = data_dir / "latency-history.json";
  if (auto loaded = util::store_file::load<PersistData>(h.path, parse, log)) h.data = std::move(*loaded);
  return h;
}

// Takes its own copy because it sorts. For 10, 20, 30 and 40 the average is 25, p95 is 40, min is
// 10 and jitter is 11, the rounded root of 500 / 4. Empty input leaves all figures unset.
LatencySummary figures_of(std::vector<std::uint32_t> values) {
  LatencySummary f;
  if (values.empty()) return f;
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  std::uint64_t sum = 0;
  for (auto v : values) sum += v;
  const std::uint32_t avg = clamp_u32(std::round(static_cast<double>(sum) / static_cast<double>(n)));
  // Picks a value that really occurred, without interpolation: four values give floor(3.8) = 3,
  // the last one. The min below keeps the index inside the list.
  auto idx = static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n)));
  idx = std::min(idx, n - 1);
  // Deviations are taken from the rounded average, unlike in hourly_series, which uses the exact
  // mean. A single value therefore gives a jitter of 0.
  double sq = 0;
  for (auto v : values) {
    const double d = static_cast<double>(v) - static_cast<double>(avg);
    sq += d * d;
  }
  f.avg = avg;
  f.p95 = values[idx];
  f.min = values.front();
  f.jitter = clamp_u32(std::round(std::sqrt(sq / static_cast<double>(n))));
  return f;
}

util::Status record_minute(LatencyHistory& h, bool reachable, std::uint32_t latency_ms, const std::string& exit,
                   std::uint32_t switches, std::chrono::system_clock::time_point now) {
  auto& d = h.data;
  const std::string today = time_util::display_date(now);
  d.samples.push_back(
      LatencySample{time_util::to_rfc3339_local(now), reachable ? std::optional<std::uint32_t>(latency_ms) : std::nullopt, exit});
  // New samples go at the back, so trimming the front drops the oldest. The other lists here are
  // trimmed in the same way.
  if (d.samples.size() > kMaxSamples)
    d.samples.erase(d.samples.begin(), d.samples.end() - static_cast<std::ptrdiff_t>(kMaxSamples));

  auto& agg = d.exits[exit];
  // An attempt without an answer is stored as -1, which no real latency can equal as those are
  // unsigned.
  agg.latencies.push_back(reachable ? static_cast<std::int64_t>(latency_ms) : -1);
  if (agg.latencies.size() > kMaxExitLatencies)
    agg.latencies.erase(agg.latencies.begin(),
                        agg.latencies.end() - static_cast<std::ptrdiff_t>(kMaxExitLatencies));
  ++agg.ups;

  // Today's figures are recomputed from the samples rather than updated in steps. Samples with an
  // unreadable stamp or another date count neither as attempts nor as losses.
  std::vector<std::uint32_t> ok;
  std::uint64_t total = 0;
  for (const auto& s : d.samples) {
    auto date = sample_date(s);
    if (!date || *date != today) continue;
    ++total;
    if (s.ms) ok.push_back(*s.ms);
  }
  auto it = std::find_if(d.days.begin(), d.days.end(), [&](const LatencyDay& day) { return day.date == today; });
  // Works on a copy of today's row, or on a fresh one. If no sample today was answered, the
  // latency figures already in the row are kept.
  LatencyDay row = it != d.days.end() ? *it : LatencyDay{today, {}, {}, {}, {}, {}, 0};
  if (!ok.empty()) {
    auto f = figures_of(ok);
    row.avg = f.avg;
    row.p95 = f.p95;
    row.min = f.min;
    row.jitter = f.jitter;
  }
  // Integer division rounds down: one loss in three attempts gives 33, one in 200 gives 0. The
  // test for zero attempts avoids dividing by zero.
  row.lossPct = total > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>((total - ok.size()) * 100 / total))
                          : std::nullopt;
  // The caller passes the day's count so far; it replaces the old value and is not added to it.
  row.switches = switches;
  if (it != d.days.end()) {
    *it = std::move(row);
  } else {
    d.days.push_back(std::move(row));
    if (d.days.size() > kMaxDays) d.days.erase(d.days.begin(), d.days.end() - static_cast<std::ptrdiff_t>(kMaxDays));
  }
  if (h.path.empty()) return util::Status::success();
  // The data in memory is already changed at this point, so an error status concerns the file
  // alone.
  return util::store_file::write(h.path, serialize(d));
}

// The path is kept, so recording can go on afterwards. The error_code form of remove does not
// throw on file system errors, and its outcome is ignored.
void clear(LatencyHistory& h) {
  h.data = PersistData{};
  if (h.path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(h.path, ec);
}

// Bucket 0 is the oldest hour and 23 the latest. Hours without samples stay unset, and jitter also
// needs at least two values.
HourlySeries hourly_series(const PersistData& data, std::chrono::system_clock::time_point now) {
  const std::int64_t now_ms = unix_ms(now);
  std::array<std::vector<std::uint32_t>, 24> buckets;
  for_recent(data, now_ms, [&](std::int64_t at, std::uint32_t ms) {
    const std::int64_t age = now_ms - at;
    if (age <= 0) return;  // the last window ends at now, exclusive
    // Window i spans [now - (24 - i) h, now - (23 - i) h).
    const std::int64_t k = (age - 1) / kHourMs + 1;  // hours back, 1..24
    // An age of exactly one hour gives k = 1 and bucket 23, and one millisecond more gives k = 2
    // and bucket 22. At the full 24 hours k is 24 and the bucket 0; this test keeps the index from
    // going below that.
    if (k > 24) return;
    buckets[static_cast<std::size_t>(24 - k)].push_back(ms);
  });
  HourlySeries out;
  for (std::size_t i = 0; i < 24; ++i) {
    const auto& b = buckets[i];
    if (b.empty()) continue;
    double sum = 0;
    for (auto v : b) sum += v;
    const double mean = sum / static_cast<double>(b.size());
    out.avg[i] = clamp_u32(std::round(mean));
    if (b.size() >= 2) {
      double sq = 0;
      for (auto v : b) sq += (v - mean) * (v - mean);
      out.jitter[i] = clamp_u32(std::round(std::sqrt(sq / static_cast<double>(b.size()))));
    }
  }
  return out;
}

LatencySummary summary_24h(const PersistData& data, std::chrono::system_clock::time_point now) {
  std::vector<std::uint32_t> values;
  for_recent(data, unix_ms(now), [&](std::int64_t, std::uint32_t ms) { values.push_back(ms); });
  // The size has to be noted before the vector is moved into figures_of.
  const bool single = values.size() == 1;
  auto f = figures_of(std::move(values));
  // A single value has no spread to speak of here, unlike in a day row.
  if (single) f.jitter.reset();
  return f;
}

}  // namespace zephlin::latency_history

ZEPHLIN_RECORD(zephlin::latency_history::LatencySample);
ZEPHLIN_RECORD(zephlin::latency_history::ExitAgg);
ZEPHLIN_RECORD(zephlin::latency_history::LatencyDay);
ZEPHLIN_RECORD(zephlin::latency_history::PersistData);
