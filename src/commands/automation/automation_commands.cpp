#include "commands/automation/automation_commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "commands/table/command_table.hpp"
#include "control/references/references.hpp"
#include "core/automation/automation_records/automation_records.hpp"
#include "core/automation/alerts/alerts.hpp"
#include "control/background/scheduler.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"
#include "util/time_util.hpp"
#include "util/validate.hpp"

namespace zephlin::commands::automation {
namespace {
using util::Json;
using util::OJson;
using zephlin::automation::AlertChannel;
using zephlin::automation::AlertRule;
using zephlin::automation::Job;
using zephlin::automation::Profile;
using zephlin::automation::Trigger;

// Results are maps: their keys, and those of the records inside them, in byte order.
template <class T>
Json sorted(const T& record) {
  return util::to_sorted(util::rec::write(record));
}
template <class T>
Json sorted_list(const std::vector<T>& list) {
  Json a = Json::array();
  for (const auto& r : list) a.push_back(sorted(r));
  return a;
}

// A prefix and the clock's milliseconds in hexadecimal; a millisecond already taken by an id of the
// list moves on to the next one.
template <class T>
std::string fresh_id(AppState& st, const char* prefix, const std::vector<T>& list) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(st.clock().now().time_since_epoch()).count();
  std::uint64_t n = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  for (;; ++n) {
    std::string id = zephlin::automation::new_id(prefix, n);
    if (std::none_of(list.begin(), list.end(), [&](const T& r) { return r.id == id; })) return id;
  }
}

template <class T>
T* find_id(std::vector<T>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& r) { return r.id == id; });
  return it == list.end() ? nullptr : &*it;
}

Answer get_automation(AppState& st) {
  auto a = st.automation_state.lock();
  OJson o = OJson::object();
  o["ok"] = true;
  OJson profiles = OJson::array();
  std::uint64_t triggers = 0;
  for (const auto& p : a->profiles) {
    profiles.push_back(util::rec::write(p));
    triggers += p.triggers.size();
  }
  o["profiles"] = std::move(profiles);
  OJson active = nullptr;
  if (a->active_profile_id)
    if (const Profile* p = find_id(a->profiles, *a->active_profile_id)) {
      active = OJson::object();
      active["id"] = p->id;
      active["name"] = p->name;
    }
  o["activeProfile"] = std::move(active);
  o["activeTriggerCount"] = triggers;
  o["jobCount"] = static_cast<std::uint64_t>(a->jobs.size());
  o["todayAutoActions"] = a->today_auto_actions;
  return o;
}

Answer upsert_profile(AppState& st, const zephlin::automation::ProfileInput& in) {
  if (in.id)
    if (auto p = util::validate::record_id("id", *in.id)) return util::err(*p);
  auto a = st.automation_state.lock();
  const std::string id = in.id ? *in.id : fresh_id(st, "pf_", a->profiles);
  Profile* existing = find_id(a->profiles, id);
  Profile p;
  p.id = id;
  p.name = in.name;
  p.desc = in.desc.value_or("");
  p.strategy = in.strategy.value_or("默认代理");
  p.dns = in.dns.value_or("系统 DNS");
  p.rules = in.rules.value_or(0);
  p.triggers = in.triggers ? *in.triggers : existing ? existing->triggers : std::vector<Trigger>{};
  p.active = existing ? existing->active : false;
  if (existing) *existing = p;
  else a->profiles.push_back(p);
  return util::to_ordered(Json{{"ok", true}, {"profile", sorted(p)}});
}

Answer set_active_profile(AppState& st, const std::string& id) {
  if (auto p = references::Known(st).automation_profile("id", id)) return util::err(*p);
  auto a = st.automation_state.lock();
  for (auto& p : a->profiles) p.active = p.id == id;
  a->active_profile_id = id;
  return util::to_ordered(Json{{"activeProfileId", id}, {"ok", true}});
}

Answer delete_profile(AppState& st, const std::string& id) {
  // The setting that names it goes first: a kill between leaves no name of nothing.
  if (settings_store::id_of(st.settings_store->typed().activeProfileId) == id)
    if (auto s = st.settings_store->update(
            settings_store::SettingsPatch().set(&settings_store::Settings::activeProfileId, std::nullopt));
        !s.ok())
      return util::err(s.error());
  auto a = st.automation_state.lock();
  std::erase_if(a->profiles, [&](const Profile& p) { return p.id == id; });
  if (a->active_profile_id == id) a->active_profile_id.reset();
  return util::to_ordered(Json{{"ok", true}, {"profiles", sorted_list(a->profiles)}});
}

Answer duplicate_profile(AppState& st, const std::string& id) {
  auto a = st.automation_state.lock();
  const Profile* src = find_id(a->profiles, id);
  if (!src) return util::to_ordered(Json{{"ok", true}, {"profile", nullptr}});
  Profile copy = *src;
  copy.id = fresh_id(st, "pf_", a->profiles);
  copy.name += " 副本";
  copy.active = false;
  a->profiles.push_back(copy);
  return util::to_ordered(Json{{"ok", true}, {"profile", sorted(copy)}});
}

Answer add_trigger(AppState& st, const zephlin::automation::TriggerInput& in) {
  if (auto why = references::Known(st).automation_profile("profileId", in.profileId)) return util::err(*why);
  auto a = st.automation_state.lock();
  Profile* p = find_id(a->profiles, in.profileId);
  if (!p) return util::err("profileId 指向不存在的自动化配置: " + in.profileId.substr(0, 64));
  p->triggers.push_back(Trigger{in.type, in.net});
  return util::to_ordered(Json{{"ok", true}, {"profile", sorted(*p)}});
}

Answer del_trigger(AppState& st, const std::string& profile_id, const std::string& net) {
  auto a = st.automation_state.lock();
  Profile* p = find_id(a->profiles, profile_id);
  if (!p) return util::to_ordered(Json{{"ok", true}, {"profile", nullptr}});
  std::erase_if(p->triggers, [&](const Trigger& t) { return t.net == net; });
  return util::to_ordered(Json{{"ok", true}, {"profile", sorted(*p)}});
}

Answer get_netsense(AppState& st) {
  auto a = st.automation_state.lock();
  Json matched = a->matched ? sorted(*a->matched) : Json(nullptr);
  return util::to_ordered(
      Json{{"history", sorted_list(a->net_history)}, {"matched", matched}, {"net", sorted(a->current_net)}, {"ok", true}});
}

Answer upsert_job(AppState& st, const zephlin::automation::JobInput& in) {
  // A negative interval would make the job due at every minute.
  if (in.everyHours && *in.everyHours < 0) return util::err("everyHours 不能为负数");
  if (in.id)
    if (auto p = util::validate::record_id("id", *in.id)) return util::err(*p);
  auto a = st.automation_state.lock();
  const std::string id = in.id ? *in.id : fresh_id(st, "job_", a->jobs);
  Job* existing = find_id(a->jobs, id);
  Job j;
  j.id = id;
  j.name = in.name;
  j.when = in.when;
  j.detail = in.detail.value_or("");
  j.enabled = in.enabled.value_or(true);
  j.every_hours = in.everyHours.value_or(0);
  if (existing) {
    j.last_run_at = existing->last_run_at;
    j.last_result = existing->last_result;
    *existing = j;
  } else {
    a->jobs.push_back(j);
  }
  return util::to_ordered(Json{{"job", sorted(j)}, {"ok", true}});
}

Answer get_jobs(AppState& st) {
  auto a = st.automation_state.lock();
  return util::to_ordered(Json{{"jobs", sorted_list(a->jobs)}, {"ok", true}});
}

Answer delete_job(AppState& st, const std::string& id) {
  auto a = st.automation_state.lock();
  std::erase_if(a->jobs, [&](const Job& j) { return j.id == id; });
  return util::to_ordered(Json{{"jobs", sorted_list(a->jobs)}, {"ok", true}});
}

Answer run_job(AppHandle& app, AppState& st, const std::string& id) {
  std::optional<Job> job;
  {
    auto a = st.automation_state.lock();
    if (Job* j = find_id(a->jobs, id)) job = zephlin::automation::clone_job(*j);
  }
  if (!job) return util::to_ordered(Json{{"ok", false}, {"result", "任务不存在"}});
  if (!job->enabled) return util::to_ordered(Json{{"ok", false}, {"result", "任务「" + job->name + "」已禁用"}});
  auto text = background::run_and_record(&app, st, *job);
  if (!text) return util::to_ordered(Json{{"ok", false}, {"result", "任务「" + job->name + "」正在执行"}});
  ++st.automation_state.lock()->today_auto_actions;
  return util::to_ordered(Json{{"ok", true}, {"result", *text}});
}

Answer get_alerts(AppState& st) {
  auto a = st.automation_state.lock();
  return util::to_ordered(
      Json{{"channels", sorted_list(a->alert_channels)}, {"ok", true}, {"rules", sorted_list(a->alert_rules)}});
}

Answer add_alert_rule(AppState& st, const zephlin::automation::AlertRuleInput& in) {
  auto a = st.automation_state.lock();
  AlertRule r{fresh_id(st, "ar_", a->alert_rules), in.name, in.detail.value_or("自定义告警规则"), in.enabled.value_or(true)};
  a->alert_rules.push_back(r);
  return util::to_ordered(Json{{"ok", true}, {"rule", sorted(r)}});
}

Answer add_alert_channel(AppState& st, const zephlin::automation::AlertChannelInput& in) {
  // The kinds of channel an alert can be sent through.
  if (auto p = util::validate::one_of("type", in.type, {"webhook", "telegram", "bark"})) return util::err(*p);
  auto a = st.automation_state.lock();
  AlertChannel c{in.name, in.type, in.config.value_or(""), in.enabled.value_or(true)};
  auto it = std::find_if(a->alert_channels.begin(), a->alert_channels.end(),
                         [&](const AlertChannel& x) { return x.name == c.name; });
  if (it != a->alert_channels.end()) *it = c;
  else a->alert_channels.push_back(c);
  return util::to_ordered(Json{{"channel", sorted(c)}, {"ok", true}});
}

Answer test_alert(AppState& st, const zephlin::automation::AlertTestInput& in) {
  // Delivered is said only after a channel really took the message.
  const auto sent = zephlin::alerts::send_test_alert(st.http.get(), in.type, in.config.value_or(""));
  Json row = {{"detail", sent.detail}, {"ok", sent.delivered}, {"type", in.type}};
  return util::to_ordered(Json{{"ok", sent.delivered}, {"results", Json::array({row})}});
}

}  // namespace

void register_automation_commands(CommandTable& t) {
  using zephlin::automation::AlertChannelInput;
  using zephlin::automation::AlertRuleInput;
  using zephlin::automation::AlertTestInput;
  using zephlin::automation::JobInput;
  using zephlin::automation::ProfileInput;
  using zephlin::automation::TriggerInput;
  t.add("get_automation", Mode::inline_call, get_automation, arg::state());
  t.add("upsert_profile", Mode::inline_call, upsert_profile, arg::state(), arg::named<ProfileInput>("input"));
  t.add("set_active_profile", Mode::inline_call, set_active_profile, arg::state(), arg::named<std::string>("id"));
  t.add("delete_profile", Mode::inline_call, delete_profile, arg::state(), arg::named<std::string>("id"));
  t.add("duplicate_profile", Mode::inline_call, duplicate_profile, arg::state(), arg::named<std::string>("id"));
  t.add("add_trigger", Mode::inline_call, add_trigger, arg::state(), arg::named<TriggerInput>("input"));
  t.add("del_trigger", Mode::inline_call, del_trigger, arg::state(), arg::named<std::string>("profileId"),
        arg::named<std::string>("net"));
  t.add("get_netsense", Mode::inline_call, get_netsense, arg::state());
  t.add("upsert_job", Mode::inline_call, upsert_job, arg::state(), arg::named<JobInput>("input"));
  t.add("get_jobs", Mode::inline_call, get_jobs, arg::state());
  t.add("delete_job", Mode::inline_call, delete_job, arg::state(), arg::named<std::string>("id"));
  // The job's action can take long (every subscription refreshed): off the calling thread.
  t.add("run_job", Mode::blocking, run_job, arg::app(), arg::state(), arg::named<std::string>("id"));
  t.add("get_alerts", Mode::inline_call, get_alerts, arg::state());
  t.add("add_alert_rule", Mode::inline_call, add_alert_rule, arg::state(), arg::named<AlertRuleInput>("input"));
  t.add("add_alert_channel", Mode::inline_call, add_alert_channel, arg::state(), arg::named<AlertChannelInput>("input"));
  t.add("test_alert", Mode::blocking, test_alert, arg::state(), arg::named<AlertTestInput>("input"));
}

}  // namespace zephlin::commands::automation
