/*
 * Walks the stored sources and rule sets once per pass and hands each due one to spawn_ as a
 * separate job. The keys in automation_state's running set tie passes and jobs together: a job
 * takes its key through a Claim, and the key is given back when that scope ends. Jobs carry the
 * item's id by value, as the lists are gone by the time they may run.
 */
#include "control/background/auto_update.hpp"

#include "control/ruleset_control/ruleset_control.hpp"
#include "control/ruleset_ops/ruleset_ops.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "control/subscription_import/import_jobs.hpp"
#include "util/time_util.hpp"

namespace zephlin::background {

std::optional<std::int64_t> period_hours(std::string_view p) {
  if (p == "6h") return 6;
  if (p == "12h") return 12;
  if (p == "24h" || p == "daily") return 24;
  if (p == "weekly") return 168;
  return std::nullopt;
}

// An item with no stamp, or an unreadable one, is not due, so a pass leaves it alone.
bool is_due(const std::optional<std::string>& stamp, std::string_view period, std::chrono::system_clock::time_point now) {
  const auto hours = period_hours(period);
  if (!hours || !stamp) return false;
  const auto last = time_util::parse_rfc3339(*stamp);
  if (!last) return false;
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t age = now_s - last->seconds;
  // Whole hours are compared: for "6h", 21599 seconds give 5 and wait, 21600 give 6 and are due. A
  // stamp in the future gives a negative age and is not due.
  return age >= 0 && age / 3600 >= *hours;
}

// Test and mark are one insert under one lock, so two threads cannot both get the same key.
bool claim(AppState& state, const std::string& key) { return state.automation_state.lock()->running.insert(key).second; }

void release(AppState& state, const std::string& key) { state.automation_state.lock()->running.erase(key); }

util::Status refresh_source_once(AppState& state, const std::string& id) {
  Claim c(state, "sub:" + id);
  if (!c) return util::err("该订阅源正在更新");
  return subscription_import::update_subscription_source(state, id);
}

AutoUpdater::AutoUpdater(AppState& state, AppHandle* app, Spawn spawn)
    : st_(state), app_(app), spawn_(std::move(spawn)) {
  // The default captures this, so the updater must stay in place for as long as spawn_ may be
  // called.
  if (!spawn_) spawn_ = [this](std::function<void()> job) { st_.spawn_background(std::move(job)); };
}

void AutoUpdater::pass() {
  const auto now = st_.clock().now();
  for (const auto& s : st_.sub_source_store->list_sources()) {
    if (!is_due(s.lastUpdate, s.autoUpdate, now)) continue;
    // Only spares a useless job. The key may be taken between this look and the job's start, so
    // the Claim inside the job decides.
    if (st_.automation_state.lock()->running.contains("sub:" + s.id)) continue;
    spawn_([st = &st_, id = s.id] {
      if (auto r = refresh_source_once(*st, id); !r.ok()) st->log.warn("automatic update of source " + id + " failed: " + r.error());
    });
  }
  for (const auto& r : st_.ruleset_store->list_rule_sets()) {
    if (!r.url || r.url->empty() || !is_due(r.updatedAt, r.autoUpdate, now)) continue;
    if (st_.automation_state.lock()->running.contains("ruleset:" + r.id)) continue;
    spawn_([st = &st_, app = app_, id = r.id] {
      Claim c(*st, "ruleset:" + id);
      // If the key was taken meanwhile, the job ends without doing or logging anything.
      if (c) ruleset_control::auto_update_one(app, *st, id);
    });
  }
}

}  // namespace zephlin::background
