/*
 * Carries out the page's automation commands and shapes their JSON answers. A handler that works
 * on the records locks automation_state, reads or changes them there and answers with copies, so
 * nothing returned points into the locked state. The record_table overloads then give the answers
 * their keys and key order. run_job and test_alert do their slow part without holding the lock,
 * and delete_profile writes the settings store before it touches the records. Registration at the
 * end ties the command names to the handlers and says which of them leave the calling thread.
 */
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
#include "core/automation/automation_records/automation_record_table.hpp"
#include "util/record_define.hpp"
#include "util/time_util.hpp"
#include "util/validate.hpp"

namespace zephlin::commands::automation {
using zephlin::automation::AlertChannel;
using zephlin::automation::AlertRule;
using zephlin::automation::Job;
using zephlin::automation::NetSense;
using zephlin::automation::NetSwitch;
using zephlin::automation::Profile;
using zephlin::automation::ProfileMatch;
using zephlin::automation::Trigger;

// The answers of the automation commands. Most keep their keys, and those of the records inside
// them, in byte order, as the page has always read them; get_automation keeps declared order.
struct ActiveProfile {
  std::string id;
  std::string name;
};
struct AutomationOverview {
  bool ok = true;
  std::vector<Profile> profiles;
  std::optional<ActiveProfile> activeProfile;
  std::uint64_t activeTriggerCount = 0;
  std::uint64_t jobCount = 0;
  std::uint64_t todayAutoActions = 0;
};
// A profile made or changed; null when the one named does not exist.
struct ProfileSaved {
  bool ok = true;
  std::optional<Profile> profile;
};
// Handlers fill this struct and the ones below it by position, as in ActiveProfileSet{id, true},
// so the member order here must match those braces.
struct ActiveProfileSet {
  std::string activeProfileId;
  bool ok = true;
};
struct ProfileList {
  bool ok = true;
  std::vector<Profile> profiles;
};
struct NetSenseView {
  std::vector<NetSwitch> history;
  std::optional<ProfileMatch> matched;
  NetSense net;
  bool ok = true;
};
struct JobSaved {
  Job job;
  bool ok = true;
};
struct JobList {
  std::vector<Job> jobs;
  bool ok = true;
};
// ok starts false: a job that is missing, disabled or already running is told as an answer with
// the reason in result, not as an error.
struct JobRun {
  bool ok = false;
  std::string result;
};
struct AlertsView {
  std::vector<AlertChannel> channels;
  bool ok = true;
  std::vector<AlertRule> rules;
};
struct AlertRuleSaved {
  bool ok = true;
  AlertRule rule;
};
struct AlertChannelSaved {
  AlertChannel channel;
  bool ok = true;
};
struct AlertSend {
  std::string detail;
  bool ok = false;
  std::string type;
};
struct AlertTestResult {
  bool ok = false;
  std::vector<AlertSend> results;
};

namespace {
namespace r = util::rec;

// A member written with its keys, and those of every record inside it, in byte order.
template <class T, class M>
r::Field<T> sorted(std::string_view key, M T::*member) {
  // Starts from an ordinary required field and replaces only its writers; the rest stays as
  // r::required set it.
  r::Field<T> f = r::required(key, member);
  // The lambda keeps its own copy of the member pointer, so the field can outlive this call inside
  // a static table. The value goes through its own codec first and is sorted after that: keys
  // written as name, id, desc come out as desc, id, name.
  f.write = [member](const T& rec, util::OJson& o, std::string_view k) {
    o[std::string(k)] = util::to_ordered(util::to_sorted(r::Codec<M>::write(rec.*member)));
  };
  // Cleared so that the sorting write above is the only writer this field carries.
  f.write_text = {};
  return f;
}
}  // namespace

// The pointer argument is never read; its type alone picks the overload. The table is a
// function-local static, built once on the first call. A key renamed here changes the JSON that
// the page reads.
const r::Table<ActiveProfile>& record_table(const ActiveProfile*) {
  using R = ActiveProfile;
  static const r::Table<R> t{"AutomationActiveProfile", {r::required("id", &R::id), r::required("name", &R::name)}};
  return t;
}
const r::Table<AutomationOverview>& record_table(const AutomationOverview*) {
  using R = AutomationOverview;
  // No field goes through sorted, so the order of this list is the order of the keys, and the
  // nested profiles keep the order of their own table.
  static const r::Table<R> t{"AutomationOverview",
                             {r::required("ok", &R::ok), r::required("profiles", &R::profiles),
                              r::required("activeProfile", &R::activeProfile),
                              r::required("activeTriggerCount", &R::activeTriggerCount),
                              r::required("jobCount", &R::jobCount), r::required("todayAutoActions", &R::todayAutoActions)}};
  return t;
}
const r::Table<ProfileSaved>& record_table(const ProfileSaved*) {
  using R = ProfileSaved;
  // sorted reaches only inside a member and cannot reorder its siblings, so the list itself has to
  // stand in byte order, ok before profile. The tables below follow the same rule: a new field
  // goes in at its byte-order place.
  static const r::Table<R> t{"AutomationProfileSaved", {r::required("ok", &R::ok), sorted("profile", &R::profile)}};
  return t;
}
const r::Table<ActiveProfileSet>& record_table(const ActiveProfileSet*) {
  using R = ActiveProfileSet;
  static const r::Table<R> t{"AutomationProfileActivated",
                             {r::required("activeProfileId", &R::activeProfileId), r::required("ok", &R::ok)}};
  return t;
}
const r::Table<ProfileList>& record_table(const ProfileList*) {
  using R = ProfileList;
  static const r::Table<R> t{"AutomationProfileList", {r::required("ok", &R::ok), sorted("profiles", &R::profiles)}};
  return t;
}
const r::Table<NetSenseView>& record_table(const NetSenseView*) {
  using R = NetSenseView;
  static const r::Table<R> t{"NetSenseView", {sorted("history", &R::history), sorted("matched", &R::matched),
                                              sorted("net", &R::net), r::required("ok", &R::ok)}};
  return t;
}
const r::Table<JobSaved>& record_table(const JobSaved*) {
  using R = JobSaved;
  static const r::Table<R> t{"JobSaved", {sorted("job", &R::job), r::required("ok", &R::ok)}};
  return t;
}
const r::Table<JobList>& record_table(const JobList*) {
  using R = JobList;
  static const r::Table<R> t{"JobList", {sorted("jobs", &R::jobs), r::required("ok", &R::ok)}};
  return t;
}
const r::Table<JobRun>& record_table(const JobRun*) {
  using R = JobRun;
  static const r::Table<R> t{"JobRun", {r::required("ok", &R::ok), r::required("result", &R::result)}};
  return t;
}
const r::Table<AlertsView>& record_table(const AlertsView*) {
  using R = AlertsView;
  static const r::Table<R> t{"AlertsView", {sorted("channels", &R::channels), r::required("ok", &R::ok),
                                            sorted("rules", &R::rules)}};
  return t;
}
const r::Table<AlertRuleSaved>& record_table(const AlertRuleSaved*) {
  using R = AlertRuleSaved;
  static const r::Table<R> t{"AlertRuleSaved", {r::required("ok", &R::ok), sorted("rule", &R::rule)}};
  return t;
}
const r::Table<AlertChannelSaved>& record_table(const AlertChannelSaved*) {
  using R = AlertChannelSaved;
  static const r::Table<R> t{"AlertChannelSaved", {sorted("channel", &R::channel), r::required("ok", &R::ok)}};
  return t;
}
const r::Table<AlertSend>& record_table(const AlertSend*) {
  using R = AlertSend;
  static const r::Table<R> t{"AlertSend", {r::required("detail", &R::detail), r::required("ok", &R::ok),
                                           r::required("type", &R::type)}};
  return t;
}
const r::Table<AlertTestResult>& record_table(const AlertTestResult*) {
  using R = AlertTestResult;
  // results needs no sorted: the table of AlertSend already lists detail, ok, type in byte order.
  static const r::Table<R> t{"AlertTestResult", {r::required("ok", &R::ok), r::required("results", &R::results)}};
  return t;
}

}  // namespace zephlin::commands::automation

// These are the types the commands answer with directly; ActiveProfile and AlertSend appear only
// nested inside them. The names are spelled in full because these lines stand outside the
// namespace.
ZEPHLIN_RECORD(zephlin::commands::automation::AutomationOverview);
ZEPHLIN_RECORD(zephlin::commands::automation::ProfileSaved);
ZEPHLIN_RECORD(zephlin::commands::automation::ActiveProfileSet);
ZEPHLIN_RECORD(zephlin::commands::automation::ProfileList);
ZEPHLIN_RECORD(zephlin::commands::automation::NetSenseView);
ZEPHLIN_RECORD(zephlin::commands::automation::JobSaved);
ZEPHLIN_RECORD(zephlin::commands::automation::JobList);
ZEPHLIN_RECORD(zephlin::commands::automation::JobRun);
ZEPHLIN_RECORD(zephlin::commands::automation::AlertsView);
ZEPHLIN_RECORD(zephlin::commands::automation::AlertRuleSaved);
ZEPHLIN_RECORD(zephlin::commands::automation::AlertChannelSaved);
ZEPHLIN_RECORD(zephlin::commands::automation::AlertTestResult);

namespace zephlin::commands::automation {
namespace {

// A prefix and the clock's milliseconds in hexadecimal; a millisecond already taken by an id of the
// list moves on to the next one.
template <class T>
std::string fresh_id(AppState& st, const char* prefix, const std::vector<T>& list) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(st.clock().now().time_since_epoch()).count();
  // A reading before the epoch, such as -5 ms, counts as 0; cast straight to unsigned it would
  // become a huge number.
  std::uint64_t n = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  // With the ids for 1000 and 1001 taken, the loop ends at n = 1002. The result stays free only
  // while the caller holds the automation lock from here until the new record is in the list.
  for (;; ++n) {
    std::string id = zephlin::automation::new_id(prefix, n);
    if (std::none_of(list.begin(), list.end(), [&](const T& r) { return r.id == id; })) return id;
  }
}

// Gives a pointer into the vector itself, so a write through it changes the stored record; null
// when no id matches. It is good only under the lock and until the vector grows or loses an
// element.
template <class T>
T* find_id(std::vector<T>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& r) { return r.id == id; });
  return it == list.end() ? nullptr : &*it;
}

util::Result<AutomationOverview> get_automation(AppState& st) {
  auto a = st.automation_state.lock();
  AutomationOverview o;
  for (const auto& p : a->profiles) {
    o.profiles.push_back(p);
    // Sums the triggers of every profile, active or not: two profiles with 2 and 3 triggers give
    // 5.
    o.activeTriggerCount += p.triggers.size();
  }
  // An active id whose profile is not in the list leaves activeProfile null instead of failing the
  // command.
  if (a->active_profile_id)
    if (const Profile* p = find_id(a->profiles, *a->active_profile_id)) o.activeProfile = ActiveProfile{p->id, p->name};
  o.jobCount = a->jobs.size();
  o.todayAutoActions = a->today_auto_actions;
  return o;
}

// Creates or replaces one profile. A given id that matches nothing becomes the id of a new
// profile, which is why it is validated first; without one, fresh_id makes it.
util::Result<ProfileSaved> upsert_profile(AppState& st, const zephlin::automation::ProfileInput& in) {
  if (in.id)
    if (auto p = util::validate::record_id("id", *in.id)) return util::err(*p);
  auto a = st.automation_state.lock();
  const std::string id = in.id ? *in.id : fresh_id(st, "pf_", a->profiles);
  Profile* existing = find_id(a->profiles, id);
  Profile p;
  p.id = id;
  p.name = in.name;
  // A replacement is whole: a field the input leaves out takes the default given here, not the
  // stored value. Only triggers and active can carry over.
  p.desc = in.desc.value_or("");
  p.strategy = in.strategy.value_or("默认代理");
  p.dns = in.dns.value_or("系统 DNS");
  p.rules = in.rules.value_or(0);
  // Triggers that are sent, even as an empty list, replace the old ones. Left out, an existing
  // profile keeps its own and a new one starts with none.
  p.triggers = in.triggers ? *in.triggers : existing ? existing->triggers : std::vector<Trigger>{};
  // Taken from the stored record, so an edit neither activates a profile nor switches the active
  // one off.
  p.active = existing ? existing->active : false;
  if (existing) *existing = p;
  else a->profiles.push_back(p);
  return ProfileSaved{true, p};
}

util::Result<ActiveProfileSet> set_active_profile(AppState& st, const std::string& id) {
  // An unknown id ends here, before any flag changes, so the current choice stays as it was.
  if (auto p = references::Known(st).automation_profile("id", id)) return util::err(*p);
  auto a = st.automation_state.lock();
  // One pass sets the chosen profile's flag and clears the others. The flags and active_profile_id
  // say the same thing twice, so they change under one lock and no reader sees them disagree.
  for (auto& p : a->profiles) p.active = p.id == id;
  a->active_profile_id = id;
  return ActiveProfileSet{id, true};
}

// A failed settings write returns before the records change, so the profile stays. An id that
// matches nothing is no error: the list comes back unchanged.
util::Result<ProfileList> delete_profile(AppState& st, const std::string& id) {
  // The setting that names it goes first: a kill between leaves no name of nothing.
  if (st.settings_store->typed().activeProfileId == id)
    if (auto s = st.settings_store->update(
            settings_store::SettingsPatch().set(&settings_store::Settings::activeProfileId, std::nullopt));
        !s.ok())
      return util::err(s.error());
  auto a = st.automation_state.lock();
  std::erase_if(a->profiles, [&](const Profile& p) { return p.id == id; });
  // An empty optional never equals id, so this acts only when the erased profile was the active
  // one; without it the id would name a record that is gone.
  if (a->active_profile_id == id) a->active_profile_id.reset();
  return ProfileList{true, a->profiles};
}

util::Result<ProfileSaved> duplicate_profile(AppState& st, const std::string& id) {
  auto a = st.automation_state.lock();
  const Profile* src = find_id(a->profiles, id);
  if (!src) return ProfileSaved{};
  // Copied by value before the push_back below, which may move the vector's storage and leave src
  // dangling.
  Profile copy = *src;
  copy.id = fresh_id(st, "pf_", a->profiles);
  copy.name += " 副本";
  // The copy keeps the triggers and other settings of its source but starts inactive, or two
  // profiles would carry the active flag.
  copy.active = false;
  a->profiles.push_back(copy);
  return ProfileSaved{true, copy};
}

util::Result<ProfileSaved> add_trigger(AppState& st, const zephlin::automation::TriggerInput& in) {
  if (auto why = references::Known(st).automation_profile("profileId", in.profileId)) return util::err(*why);
  auto a = st.automation_state.lock();
  Profile* p = find_id(a->profiles, in.profileId);
  // The check above ran before this lock was taken, so the profile may have been deleted in
  // between; the lookup result is tested again before use. The message quotes at most 64 bytes of
  // the id.
  if (!p) return util::err("profileId 指向不存在的自动化配置: " + in.profileId.substr(0, 64));
  // No search for an equal trigger: the same one added twice stands in the list twice.
  p->triggers.push_back(Trigger{in.type, in.net});
  return ProfileSaved{true, *p};
}

util::Result<ProfileSaved> del_trigger(AppState& st, const std::string& profile_id, const std::string& net) {
  auto a = st.automation_state.lock();
  Profile* p = find_id(a->profiles, profile_id);
  if (!p) return ProfileSaved{};
  // Matches by net alone, so two triggers of different types on the same net both go. When none
  // matches, the profile is answered as it stands.
  std::erase_if(p->triggers, [&](const Trigger& t) { return t.net == net; });
  return ProfileSaved{true, *p};
}

util::Result<NetSenseView> get_netsense(AppState& st) {
  auto a = st.automation_state.lock();
  // Copied under a single lock, so the history, the match and the current net belong to the same
  // moment.
  return NetSenseView{a->net_history, a->matched, a->current_net, true};
}

// Replaces a job whole, as upsert_profile does: leaving out enabled gives true and leaving out
// everyHours gives 0, whatever was stored.
util::Result<JobSaved> upsert_job(AppState& st, const zephlin::automation::JobInput& in) {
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
    // The run history is no part of the input; without this an edited job would look as if it had
    // never run.
    j.last_run_at = existing->last_run_at;
    j.last_result = existing->last_result;
    *existing = j;
  } else {
    a->jobs.push_back(j);
  }
  return JobSaved{j, true};
}

util::Result<JobList> get_jobs(AppState& st) {
  auto a = st.automation_state.lock();
  return JobList{a->jobs, true};
}

util::Result<JobList> delete_job(AppState& st, const std::string& id) {
  auto a = st.automation_state.lock();
  // A run already under way works on its own clone, so erasing the job here does not take the
  // record from under it.
  std::erase_if(a->jobs, [&](const Job& j) { return j.id == id; });
  return JobList{a->jobs, true};
}

util::Result<JobRun> run_job(AppHandle& app, AppState& st, const std::string& id) {
  std::optional<Job> job;
  {
    // The lock lasts only for the clone. Held through the run, it would keep the other commands on
    // these records waiting until the job ended.
    auto a = st.automation_state.lock();
    if (Job* j = find_id(a->jobs, id)) job = zephlin::automation::clone_job(*j);
  }
  if (!job) return JobRun{false, "任务不存在"};
  if (!job->enabled) return JobRun{false, "任务「" + job->name + "」已禁用"};
  // No text means that the job is already executing. Any text counts as a run, so ok says that the
  // job ran and result tells what came of it.
  auto text = background::run_and_record(&app, st, *job);
  if (!text) return JobRun{false, "任务「" + job->name + "」正在执行"};
  // The temporary guard lives to the end of the statement, so the increment happens under the
  // lock. Runs refused above are not counted.
  ++st.automation_state.lock()->today_auto_actions;
  return JobRun{true, *text};
}

util::Result<AlertsView> get_alerts(AppState& st) {
  auto a = st.automation_state.lock();
  return AlertsView{a->alert_channels, true, a->alert_rules};
}

util::Result<AlertRuleSaved> add_alert_rule(AppState& st, const zephlin::automation::AlertRuleInput& in) {
  auto a = st.automation_state.lock();
  // Always a new rule: adding the same name twice gives two rules with different ids.
  AlertRule r{fresh_id(st, "ar_", a->alert_rules), in.name, in.detail.value_or("自定义告警规则"), in.enabled.value_or(true)};
  a->alert_rules.push_back(r);
  return AlertRuleSaved{true, r};
}

util::Result<AlertChannelSaved> add_alert_channel(AppState& st, const zephlin::automation::AlertChannelInput& in) {
  // The kinds of channel an alert can be sent through.
  if (auto p = util::validate::one_of("type", in.type, {"webhook", "telegram", "bark"})) return util::err(*p);
  auto a = st.automation_state.lock();
  AlertChannel c{in.name, in.type, in.config.value_or(""), in.enabled.value_or(true)};
  // Channels carry no id, so the name is the key. Adding "ops" as bark when it was telegram
  // replaces the whole entry in its place.
  auto it = std::find_if(a->alert_channels.begin(), a->alert_channels.end(),
                         [&](const AlertChannel& x) { return x.name == c.name; });
  if (it != a->alert_channels.end()) *it = c;
  else a->alert_channels.push_back(c);
  return AlertChannelSaved{c, true};
}

util::Result<AlertTestResult> test_alert(AppState& st, const zephlin::automation::AlertTestInput& in) {
  // Delivered is said only after a channel really took the message.
  const auto sent = zephlin::alerts::send_test_alert(st.http.get(), in.type, in.config.value_or(""));
  return AlertTestResult{sent.delivered, {AlertSend{sent.detail, sent.delivered, in.type}}};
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
  // Both arguments are strings, so swapping them would still compile and would look for a profile
  // named by the net.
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
  // The send goes out over HTTP and may wait, so it leaves the calling thread as run_job does.
  t.add("test_alert", Mode::blocking, test_alert, arg::state(), arg::named<AlertTestInput>("input"));
}

}  // namespace zephlin::commands::automation
