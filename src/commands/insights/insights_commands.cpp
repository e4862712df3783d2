/*
 * Answers the insights screen from state the program keeps: the traffic snapshot, the latency
 * history and the daily records. get_insights first merges the kernel's current connections into
 * the snapshot, then gathers the other parts, and locks the snapshot again only to build the
 * result. Clearing resets both the snapshot and the latency history, and the report prints the
 * snapshot as comma-separated text. The leak test uses none of these functions and turns
 * exceptions into a failed result.
 */
#include "commands/insights/insights_commands.hpp"
#include "commands/insights/insights_answers.hpp"

#include <exception>

#include "commands/table/command_table.hpp"
#include "control/leak_context/leak_context.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_record.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/traffic/insights/leak_test.hpp"
#include "util/time_util.hpp"

namespace zephlin::commands::insights {
namespace {

// Limits both the daily traffic rows and the days of latency history.
constexpr std::size_t kDailyRows = 7;

// Expects the records oldest first: only the last one is compared with today, and surplus rows are
// cut from the front.
std::vector<zephlin::insights::DailyRow> daily_rows(const std::vector<zephlin::insights::DailyStatsRecord>& records,
                                                   const zephlin::insights::InsightsState& s, const std::string& today) {
  std::vector<zephlin::insights::DailyRow> rows;
  for (const auto& r : records)
    rows.push_back({r.block, r.date, r.direct, r.proxy, r.upload_total + r.download_total});
  // Today usually has no stored record yet, so its row comes from the live snapshot. If a record
  // for today exists, no second row is added.
  if (records.empty() || records.back().date != today)
    rows.push_back({s.today_by_action.block, today, s.today_by_action.direct, s.today_by_action.proxy, s.total_bytes});
  // Seven stored days plus today make eight rows, so the oldest one goes.
  if (rows.size() > kDailyRows) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(kDailyRows));
  return rows;
}

util::Result<zephlin::insights::InsightsResult> get_insights(AppState& st) {
  const bool tun = st.settings_store->typed().tun;
  const bool running = st.kernel->process_status().running;
  const bool connected = st.connection_state() == ConnectionState::connected;
  const auto now = st.clock().now();
  // With the kernel stopped there is nothing to ask, and the answer is built from the stored
  // figures.
  if (running) {
    if (auto api = app_state::clash_endpoint(st); api.ok()) {
      // A failed request leaves the stored figures as they are.
      if (auto list = clash_api::get_connections_json(*api); list.ok())
        zephlin::insights::aggregate_traffic(*st.insights_state.lock(),
                                    list->connections.value_or(std::vector<clash_api::ClashConnection>{}), now,
                                    std::pair{list->uploadTotal.value_or(0), list->downloadTotal.value_or(0)});
    }
  }
  // Each of these is taken alone: build_daily_series holds the automation state while it takes the
  // insights state, so holding them the other way round here could deadlock.
  const std::vector<zephlin::insights::DailyStatsRecord> records = st.automation_state.lock()->daily.records;
  // Takes the latency history lock itself and releases it on return, before the insights lock
  // below.
  auto latency = latency_overview(st);
  const std::uint64_t blocked_today = st.kernel->blocked_count_today();

  auto s = st.insights_state.lock();
  // The stored figure only rises here: with 12 stored, a kernel count of 9 leaves it at 12.
  if (blocked_today > s->today_blocked) s->today_blocked = blocked_today;
  auto daily = daily_rows(records, *s, time_util::display_date(now));
  const auto range = zephlin::insights::traffic_range(records, s->total_bytes, now);
  return zephlin::insights::build_result(*s, connected, tun, std::move(daily), std::move(latency), range);
}

util::Result<Cleared> clear_insights(AppState& st) {
  // Starts as success, so an empty data folder, where nothing is written, does not count as a
  // failed save.
  util::Status saved = util::Status::success();
  {
    auto s = st.insights_state.lock();
    zephlin::insights::reset_snapshot(*s);
    // Saved now, so a restart before the sampler's next save cannot bring the old figures back.
    if (!st.data_dir.empty()) saved = zephlin::insights::save_snapshot(*s, st.data_dir);
  }
  // Runs after the block above has released the insights lock, and even when the save failed; the
  // error below therefore says that the figures were cleared but not saved.
  latency_history::clear(*st.latency_history.lock());
  if (!saved.ok()) return util::err("统计已清空，但未能保存: " + saved.error());
  return Cleared{};
}

util::Result<std::string> export_insights(AppState& st) { return insights_report(st); }

util::Result<zephlin::insights::LeakTestResult> run_leak_test(AppState& st) {
  // An exception becomes a LeakTestResult carrying its text and the time, so the caller gets a
  // result rather than a command error.
  try {
    const auto svc = zephlin::leak_context::leak_services(st);
    return zephlin::insights::leak_exit_check(zephlin::leak_context::run_leak_test_body(st), svc);
  } catch (const std::exception& e) {
    return zephlin::insights::leak_failure(e.what(), st.now_stamp());
  }
}

}  // namespace

latency_history::LatencyOverview latency_overview(AppState& st) {
  const auto now = st.clock().now();
  // Held to the end of the function, because d refers into the locked history.
  auto h = st.latency_history.lock();
  const auto& d = h->data;
  const auto series = latency_history::hourly_series(d, now);
  const auto summary = latency_history::summary_24h(d, now);
  latency_history::LatencyOverview out;
  out.curve24h.assign(series.avg.begin(), series.avg.end());
  out.jitter24h.assign(series.jitter.begin(), series.jitter.end());
  out.avg = summary.avg;
  out.p95 = summary.p95;
  out.min = summary.min;
  out.jitter = summary.jitter;
  // With ten days this is 3, so days 3 to 9 are taken. The comparison keeps the unsigned
  // subtraction from wrapping when there are fewer than seven.
  const std::size_t first = d.days.size() > kDailyRows ? d.days.size() - kDailyRows : 0;
  for (std::size_t i = first; i < d.days.size(); ++i) {
    const auto& day = d.days[i];
    out.days.push_back(day);
    // A loss of 3 gives 97. Loss is capped at 100 so the result cannot go below 0, and a day
    // without a loss figure stays empty instead of counting as full uptime.
    out.uptime7d.push_back(day.lossPct ? std::optional<double>(100 - std::min<std::uint32_t>(*day.lossPct, 100))
                                       : std::nullopt);
    // An empty value is pushed too, so the four lists stay the same length and one index means the
    // same day in each.
    out.avg7d.push_back(day.avg);
    out.switches7d.push_back(day.switches);
  }
  return out;
}

std::string insights_report(AppState& st) {
  // Held for the whole report, so the totals and both tables show the same moment.
  auto s = st.insights_state.lock();
  const bool connected = st.connection_state() == ConnectionState::connected;
  std::string out;
  auto line = [&](const std::string& l) { out += l + "\n"; };
  auto table = [&](const std::unordered_map<std::string, zephlin::insights::TrafficEntry>& t) {
    // Names go through csv_field because they are free text; the byte counts are plain digits.
    for (const auto& e : zephlin::insights::top_entries(t))
      line(zephlin::insights::csv_field(e.name) + "," + std::to_string(e.up) + "," + std::to_string(e.down));
  };
  line("Zephlin 月度报告");
  line("导出时间," + st.now_stamp());
  line(std::string("连接状态,") + (connected ? "已连接" : "未连接"));
  line("");
  line("今日总流量");
  line("总流量," + std::to_string(s->total_bytes));
  line("");
  line("今日流量分布");
  line("类型,字节数");
  line("代理," + std::to_string(s->today_by_action.proxy));
  line("直连," + std::to_string(s->today_by_action.direct));
  line("拦截," + std::to_string(s->today_by_action.block));
  line("");
  line("Top 域名");
  line("域名,上传,下载");
  table(s->host_traffic);
  line("");
  line("Top 出口");
  line("出口,上传,下载");
  table(s->exit_traffic);
  return out;
}

void register_insights_commands(CommandTable& t) {
  t.add("get_insights", Mode::inline_call, get_insights, arg::state());
  t.add("clear_insights", Mode::inline_call, clear_insights, arg::state());
  t.add("export_insights", Mode::inline_call, export_insights, arg::state());
  // The leak test is registered as blocking, while the other three run inline.
  t.add_blocking("run_leak_test", "检测任务失败: ", run_leak_test, arg::state());
}

}  // namespace zephlin::commands::insights
