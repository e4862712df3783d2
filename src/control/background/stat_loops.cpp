/*
 * Turns the kernel's running connection counters into daily and lifetime statistics. The sampler
 * and the rule counter each fetch the connection list, compare it with marks kept from their
 * previous pass, and add only the growth to shared state. The roll-up makes no request: when the
 * local date moves on, it turns the sampler's sums into a daily record and takes them out of the
 * running state. The automation and insights locks are held one after the other here, never
 * nested.
 */
#include "control/background/stat_loops.hpp"

#include <algorithm>
#include <vector>

#include "core/rules/rules/rule_text.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "core/traffic/insights/insights.hpp"
#include "util/time_util.hpp"

namespace zephlin::background {
namespace {

using clash_api::ClashConnection;

// A missing endpoint and a failed request both give none; the callers then leave their marks
// alone, and the next good answer covers the gap.
std::optional<clash_api::ClashConnectionsResponse> read_connections(AppState& st) {
  auto api = app_state::clash_endpoint(st);
  if (!api.ok()) return std::nullopt;
  auto r = clash_api::get_connections_json(*api);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

// A counter that fell, as after a restart, gives 0 instead of wrapping round: grown(800, 500) is
// 300, grown(500, 800) is 0.
std::uint64_t grown(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

void log_domains(std::deque<traffic::DnsLogEntry>& log, const std::vector<ClashConnection>& list,
                 const std::string& at) {
  for (const auto& c : list) {
    if (!c.metadata || !c.metadata->host || c.metadata->host->empty()) continue;
    const std::string& host = *c.metadata->host;
    // A host is logged once for as long as its entry stays in the log; after dropping off the old
    // end it can be entered again.
    if (std::any_of(log.begin(), log.end(), [&](const auto& e) { return e.domain == host; })) continue;
    log.push_front(traffic::DnsLogEntry{at, "query", host, c.rule ? *c.rule : std::string("route")});
    while (log.size() > traffic::kMaxDnsLog) log.pop_back();
  }
}

enum class HitClass { direct, block, proxy };

HitClass class_of(std::string_view text) {
  switch (rules::classify_rule_action(text)) {
    case rules::RuleAction::direct: return HitClass::direct;
    case rules::RuleAction::block:
    case rules::RuleAction::reject: return HitClass::block;
    // Whatever is not direct, block or reject counts as proxy, including empty rule text.
    default: return HitClass::proxy;
  }
}

// Returns a reference so that one helper serves both the hit and the byte buckets, and callers add
// to it in place.
std::uint64_t& bucket(rule_hits::ActionBucket& b, HitClass c) {
  return c == HitClass::direct ? b.direct : c == HitClass::block ? b.block : b.proxy;
}

}  // namespace

TrafficSampler::TrafficSampler(AppState& state, MonotonicNow mono) : st_(state), mono_(std::move(mono)) {
  if (!mono_) mono_ = [this] { return st_.clock().steady(); };
}

void TrafficSampler::pass() {
  if (st_.connection_state() != ConnectionState::connected) return;
  // The connection list carries the running byte totals as well, so one request feeds the rates, the
  // insights and the DNS log.
  auto answer = read_connections(st_);
  if (!answer) return;
  const auto wall = st_.clock().now();
  const std::uint64_t up = answer->uploadTotal.value_or(0), down = answer->downloadTotal.value_or(0);
  std::uint64_t d_up = 0, d_down = 0;
  {
    auto t = st_.traffic_state.lock();
    // Without an earlier sample there is nothing to compare with, so both deltas stay 0 and bytes
    // the kernel counted before that are left out. The comparison comes before fold_sample
    // receives the new totals.
    if (t->last_sample_at) {
      d_up = grown(up, t->last_up);
      d_down = grown(down, t->last_down);
    }
    traffic::fold_sample(*t, up, down, mono_(), wall);
  }
  std::uint64_t fresh = 0;
  if (answer->connections) {
    std::set<std::string> ids;
    for (const auto& c : *answer->connections)
      if (c.id && !c.id->empty()) {
        if (!ids_.contains(*c.id)) ++fresh;
        ids.insert(*c.id);
      }
    // Replacing the whole set forgets closed connections and keeps it no larger than the latest
    // list. An answer without a list leaves the old ids standing.
    ids_ = std::move(ids);
  }
  if (d_up || d_down || fresh) {
    auto a = st_.automation_state.lock();
    a->upload_total += d_up;
    a->download_total += d_down;
    a->connections_total += fresh;
  }
  // This lock is held to the end of the pass, so the snapshot is saved from the state just
  // updated; the DNS log lock is taken inside it.
  auto ins = st_.insights_state.lock();
  if (answer->connections) {
    insights::aggregate_traffic(*ins, *answer->connections, wall, std::pair{up, down});
    auto log = st_.dns_log.lock();
    log_domains(*log, *answer->connections, time_util::to_rfc3339_local(wall));
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  // Saves fall on wall-clock seconds divisible by 30, and the mark stops another pass within the
  // same second from writing again.
  if (secs >= 0 && secs % 30 == 0 && last_save_mark_ != secs && !st_.data_dir.empty()) {
    last_save_mark_ = secs;
    save_failed_.note(st_.log, "insights.json", insights::save_snapshot(*ins, st_.data_dir));
  }
}

void RuleHitCounter::pass() {
  const bool connected = st_.connection_state() == ConnectionState::connected;
  ++pass_count_;
  if (!connected) {
    // Both marks go on disconnect, so connections listed after the next connect are counted from
    // the start.
    counted_ids_.clear();
    byte_marks_.clear();
    return;
  }
  auto answer = read_connections(st_);
  if (!answer || !answer->connections) return;
  const std::string key = time_util::day_key(st_.clock().now());
  auto a = st_.automation_state.lock();
  auto& h = a->rule_hits;
  if (key != h.day_key) {
    // The finished day is recorded before its counters are cleared. A first run without a day key,
    // or a day without hits and bytes, adds no record; by_rule and the lifetime totals carry on.
    if (!h.day_key.empty() && (h.today_hits > 0 || h.today_bytes > 0)) {
      h.daily.push_back(rule_hits::DailyRuleStats{h.day_key, h.today_hits, h.today_bytes, h.today_by_action.direct,
                                                  h.today_by_action.block, h.today_by_action.proxy, h.blocked_today});
      if (h.daily.size() > insights::kMaxDailyRecords)
        h.daily.erase(h.daily.begin(), h.daily.end() - static_cast<std::ptrdiff_t>(insights::kMaxDailyRecords));
    }
    h.day_key = key;
    h.today_hits = h.today_bytes = h.blocked_today = 0;
    h.today_by_action = {};
    h.today_by_action_bytes = {};
  }
  std::set<std::string> seen;
  for (const auto& c : *answer->connections) {
    if (!c.id) continue;
    const std::string& id = *c.id;
    seen.insert(id);
    std::string text = c.rule.value_or("");
    if (c.rulePayload && !c.rulePayload->empty()) text += " (" + *c.rulePayload + ")";
    const HitClass cls = class_of(text);
    // insert reports true only for a new id, so a connection is one hit however many passes see
    // it. One without rule text is not marked, and counts once a rule appears.
    if (!text.empty() && counted_ids_.insert(id).second) {
      ++h.by_rule[text];
      ++h.today_hits;
      ++bucket(h.today_by_action, cls);
      if (cls == HitClass::block) {
        ++h.blocked_today;
        ++h.blocked_total;
      }
    }
    const std::uint64_t up = c.upload.value_or(0), down = c.download.value_or(0);
    // A connection seen for the first time brings all its bytes, later only its growth: 100 up and
    // 400 down add 500, then 150 and 400 add 50. The directions are compared separately, so a fall
    // in one cannot hide growth in the other.
    std::uint64_t delta = up + down;
    if (auto m = byte_marks_.find(id); m != byte_marks_.end())
      delta = grown(up, m->second.first) + grown(down, m->second.second);
    byte_marks_[id] = {up, down};
    if (delta > 0) {
      h.today_bytes += delta;
      h.total_bytes += delta;
      bucket(h.today_by_action_bytes, cls) += delta;
      bucket(h.by_action_bytes, cls) += delta;
    }
  }
  // Marks of connections no longer listed are dropped so the two containers do not grow without
  // end; listed ones must stay, or they would be counted twice.
  std::erase_if(counted_ids_, [&](const std::string& id) { return !seen.contains(id); });
  std::erase_if(byte_marks_, [&](const auto& kv) { return !seen.contains(kv.first); });
  if (pass_count_ % 10 == 0 && !st_.data_dir.empty())
    save_failed_.note(st_.log, "rule-hits.json", automation_state::save_rule_hits(*a, st_.data_dir));
}

void DailyRollup::pass() {
  const auto now = st_.clock().now();
  const std::string today = time_util::day_key(now);
  // Day keys sort as dates do. The first pass only sets the marks, and a clock set back moves them
  // back without closing a day.
  if (!last_key_ || today <= *last_key_) {
    last_key_ = today;
    last_seen_ = now;
    return;
  }
  insights::ActionBytes read;
  std::uint64_t blocked = 0;
  {
    auto ins = st_.insights_state.lock();
    read = ins->today_by_action;
    blocked = ins->today_blocked;
  }
  {
    auto a = st_.automation_state.lock();
    auto& records = a->daily.records;
    // The record is dated by the previous pass: if that was 23:59 on the 3rd and this is 00:00 on
    // the 4th, it belongs to the 3rd.
    records.push_back(insights::DailyStatsRecord{time_util::display_date(last_seen_), a->upload_total,
                                                 a->download_total, a->connections_total, read.proxy, read.direct,
                                                 read.block, blocked});
    if (records.size() > insights::kMaxDailyRecords)
      records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(insights::kMaxDailyRecords));
    a->daily.day_key = today;
    if (!st_.data_dir.empty())
      save_failed_.note(st_.log, "daily-stats.json", automation_state::save_daily_stats(*a, st_.data_dir));
    // Cleared under the same lock that filled the record, so an addition by the sampler lands
    // either in the old day or in the new one.
    a->upload_total = a->download_total = a->connections_total = 0;
  }
  {
    // Only what went into the record is taken away: what the sampler added since belongs to today.
    auto ins = st_.insights_state.lock();
    // With 300 read and 340 there now, 40 stays for today. The min keeps the unsigned value from
    // wrapping if it has become smaller than what was read.
    ins->today_by_action.direct -= std::min(ins->today_by_action.direct, read.direct);
    ins->today_by_action.block -= std::min(ins->today_by_action.block, read.block);
    ins->today_by_action.proxy -= std::min(ins->today_by_action.proxy, read.proxy);
    ins->today_blocked -= std::min(ins->today_blocked, blocked);
    const std::uint64_t sum = read.direct + read.block + read.proxy;
    ins->total_bytes -= std::min(ins->total_bytes, sum);
    ins->day_key = today;
  }
  last_key_ = today;
  last_seen_ = now;
}

}  // namespace zephlin::background
