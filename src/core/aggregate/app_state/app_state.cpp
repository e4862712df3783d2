/*
 * Brings up the application's shared state, keeps its stores in step with their files and takes it
 * down again. Construction checks the services, prepares the data folder, finishes interrupted
 * changes, loads the stores and then sweeps credential entries; recovery has to come before
 * loading, or a store would read a half-replaced set of files. A change across stores goes through
 * a batch that commit_change settles: it stands, or reload_stores returns to the files. Background
 * jobs run on the program's runner or on threads held here, which the destructor joins while the
 * members they use still exist.
 */
#include "core/aggregate/app_state/app_state.hpp"

#include <cstdio>

#include "core/diagnostics/unlock_detector/detector.hpp"

#include <future>
#include <stdexcept>
#include <system_error>

#include "core/kernel/connection/connection.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "core/templates/profile_store/profile_store.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/strategies/strategy_engine/strategy_engine.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/builtin_rulesets/builtin_rulesets.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/cloud/cloud/cloud_client.hpp"
#include "core/cloud/devices/sync_state.hpp"
#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "platform/http_client.hpp"
#include "platform/loopback_listener.hpp"
#include "util/ids.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/record.hpp"
#include "util/sleeper.hpp"
#include "util/store_file.hpp"
#include "util/threads.hpp"
#include "util/time_util.hpp"
#include "platform/secret_backend.hpp"
#include "platform/socket_table.hpp"
#include "util/record_define.hpp"

namespace zephlin {
namespace rec = util::rec;

namespace {
// Called from the initialiser of data_dir, the first member declared, so the check runs before any
// other initialiser dereferences a service such as the log. Moving data_dir down in the class
// would break that.
const AppServices& required(const AppServices& s) {
  if (auto missing = missing_service(s)) throw std::invalid_argument("missing service: " + *missing);
  return s;
}
}  // namespace

// Gives the name of the first missing service in table order: with neither http nor clock set, the
// answer is "http". The two text entries count as missing when empty. The autostart, url_opener
// and captcha_window services are not in the table, so the state can be built without them.
std::optional<std::string> missing_service(const AppServices& s) {
  const std::pair<bool, const char*> members[] = {
      {!s.secrets, "secrets"},         {!s.languages, "languages"}, {!s.log, "log"},
      {!s.http, "http"},               {!s.clock, "clock"},         {!s.ids, "ids"}, {!s.random, "random"},
      {!s.sleeper, "sleeper"},         {!s.runner, "runner"},       {!s.processes, "processes"},
      {!s.proxy, "proxy"},             {!s.dns, "dns"},             {!s.daemon, "daemon"},
      {!s.is_elevated, "is_elevated"}, {s.kernel_path.empty(), "kernel_path"},
      {s.ip_echo_url.empty(), "ip_echo_url"}, {!s.env, "env"}, {!s.net, "net"}, {!s.sockets, "sockets"}, {!s.routes, "routes"}, {!s.listen_callback, "listen_callback"},
  };
  // The flag is true when the service is absent, hence the negations in the table; an entry added
  // without one would report a present service as missing.
  for (const auto& [empty, name] : members)
    if (empty) return std::string(name);
  return std::nullopt;
}

const rec::Table<SelfHealRecord>& record_table(const SelfHealRecord*) {
  using R = SelfHealRecord;
  static const rec::Table<R> t{"SelfHealRecord",
                               {rec::required("at", &R::at), rec::required("reason", &R::reason),
                                rec::required("path", &R::path), rec::required("recoveredMs", &R::recoveredMs)}};
  return t;
}

// There is no default label, so a compiler that checks enum switches can point out a new state.
// The return after the switch serves only a value outside the enumeration.
const char* connection_state_word(ConnectionState s) {
  switch (s) {
    case ConnectionState::disconnected: return "disconnected";
    case ConnectionState::connecting: return "connecting";
    case ConnectionState::connected: return "connected";
    case ConnectionState::disconnecting: return "disconnecting";
    case ConnectionState::failed: return "failed";
  }
  return "disconnected";
}

// The stored setting wins, and the value kept for this run counts only when the setting is unset.
// The pointer is tested because settings_store is null until the constructor has reached it.
std::optional<std::string> AppState::selected_node() {
  if (settings_store)
    if (auto id = settings_store->selected_node_id()) return id;
  return selected_node_id.copy();
}

const char* connection_state_text(ConnectionState s) {
  switch (s) {
    case ConnectionState::disconnected: return "未连接";
    case ConnectionState::connecting: return "连接中";
    case ConnectionState::connected: return "已连接";
    case ConnectionState::disconnecting: return "断开中";
    case ConnectionState::failed: return "连接失败";
  }
  return "未连接";
}

namespace app_state {
// The whole of self-heal.json: {"records": [...]}.
struct SelfHealFile {
  std::vector<SelfHealRecord> records;
};
const rec::Table<SelfHealFile>& record_table(const SelfHealFile*) {
  static const rec::Table<SelfHealFile> t{"SelfHealFile", {rec::required("records", &SelfHealFile::records)}};
  return t;
}

// Fails with the parser's error when the text is not JSON, and with the reader's when the JSON
// does not fit the record; the caller gets no partial list.
util::Result<std::vector<SelfHealRecord>> parse_self_heal(std::string_view text) {
  auto doc = util::jsontext::parse(text);
  if (!doc.ok()) return util::err(doc.error());
  // Read as a plain value: a repeated key counts with its last occurrence.
  auto file = rec::read_value<SelfHealFile>(util::jsontext::to_json(doc->root));
  if (!file.ok()) return util::err(file.error());
  return std::move(file->records);
}

// Does nothing when the path cannot be examined, is not a directory or is already closed to group
// and others. The status is that of the path itself: a symbolic link is not followed, so a link to
// a folder is left alone.
void narrow_data_folder(const std::filesystem::path& dir, util::Logger& log) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(st)) return;
  // The group and other bits that are set: mode 0755 gives 0055, and removing those leaves 0700.
  const fs::perms wide = st.permissions() & (fs::perms::group_all | fs::perms::others_all);
  if (wide == fs::perms::none) return;
  // Four octal digits and the terminator fit, as the mask keeps the value at 07777 or below. The
  // text comes from the status read before the change, so the log shows the old mode.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.permissions() & fs::perms::mask));
  // The remove option clears just these bits; the owner's own permissions stay as they were.
  fs::permissions(dir, wide, fs::perm_options::remove, ec);
  if (ec) log.warn("data folder " + dir.string() + " has mode " + mode + " (others may read it) and could not be narrowed: " + ec.message());
  else log.warn("data folder " + dir.string() + " had mode " + mode + "; narrowed to owner-only (0700)");
}

std::string write_self_heal(const std::vector<SelfHealRecord>& records) {
  // Keys sorted, as the file has always been written.
  return util::dump_compact(util::to_sorted(rec::write(SelfHealFile{records})));
}
}  // namespace app_state

// Every pointer is used untested, so this may run only once the constructor has loaded all nine
// stores. Values that exist only in memory are lost, which is what a failed change needs.
void AppState::reload_stores() {
  node_store->reload();
  sub_source_store->reload();
  rule_store->reload();
  strategy_store->reload();
  ruleset_store->reload();
  settings_store->reload();
  template_store->reload();
  snapshot_store->reload();
  profile_store->reload();
}

util::Status commit_change(AppState& st, util::store_file::Batch& change, std::string_view what) {
  auto committed = change.commit();
  if (committed.ok()) return committed;
  // The stores keep their new values here and the caller sees success, because recover_batch
  // completes the files when the state is next constructed. Reloading now could bring back old
  // content from files not yet replaced.
  if (change.journalled()) {
    st.log.warn(std::string(what) + " saved, some files follow at the next start: " + committed.error());
    return util::Status::success();
  }
  st.log.warn(std::string(what) + " not saved: " + committed.error());
  // Memory already holds the change that no file took; without the reload it would differ from the
  // disk until the next start.
  st.reload_stores();
  return committed;
}

// The services are copied member by member and not moved, because the kernel manager and the
// connection services are built from the same object at the end. An empty data_dir skips the
// folder setup, the recovery, the pending credential removal and the fallback listing, while the
// loaders still run.
AppState::AppState(AppServices services)
    : data_dir(required(services).data_dir),
      secrets(services.secrets),
      autostart(services.autostart),
      log(*services.log),
      http(services.http),
      net(services.net),
      sockets(services.sockets),
      routes(services.routes),
      public_services(services.public_services),
      clock_service(services.clock),
      id_service(services.ids),
      random_service(services.random),
      sleeper_service(services.sleeper),
      url_opener(services.url_opener),
      captcha_window(services.captcha_window),
      env(services.env),
      listen_callback(services.listen_callback),
      allow_loopback_downloads_(services.allow_loopback_downloads) {
  // Owner-only: the node list and every store file are the user's own.
  if (!data_dir.empty()) {
    std::error_code ec;
    // Noted before the folder is created, since afterwards a new one cannot be told from an old
    // one. A new folder gets owner-only permissions directly, and one that was there goes through
    // narrow_data_folder, which logs what it changes.
    const auto missing = !std::filesystem::exists(data_dir, ec);
    std::filesystem::create_directories(data_dir, ec);
    if (missing && !ec) std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
    else if (!ec) app_state::narrow_data_folder(data_dir, log);
  }
  // A change across stores that a kill cut off after its commit is finished before any store reads.
  if (!data_dir.empty()) util::store_file::recover_batch(data_dir, log);
  // A reset's credential entries that a kill left in the store go before any store reads them.
  if (!data_dir.empty())
    for (const auto& failed : secret_store::forget_pending(data_dir, *secrets))
      log.warn("factory reset: a credential entry could not be removed: " + failed);
  node_store = node_store::load(data_dir, secrets, log, KernelJudge{services.node_run_rules, services.node_runs});
  strategy_store = strategy_store::load(data_dir, log);
  rule_store = rule_store::load(data_dir, log);
  ruleset_store = ruleset_store::load(data_dir, clock(), log, secrets);
  settings_store = std::make_unique<SettingsStore>(data_dir, secrets, services.languages, log);
  sub_source_store = sub_source_store::load(data_dir, clock(), log, secrets);
  snapshot_store = std::make_unique<SnapshotStore>(data_dir, secrets, log, clock(), ids());
  template_store = std::make_unique<TemplateStore>(data_dir, log, secrets);
  profile_store = std::make_unique<ProfileStore>(data_dir, log, secrets);
  automation_state.set(automation_state::load(data_dir, log));
  // With no saved snapshot the default-constructed state stays as it is.
  if (auto saved = insights::load_snapshot(data_dir, log)) insights::restore_snapshot(*insights_state.lock(), *saved);
  latency_history.set(latency_history::load(data_dir, log));
  net_tests = std::make_unique<net_test_store::NetTestStore>(data_dir, clock(), log);
  device_store = devices::load_sync_state(data_dir, secrets, clock(), log, env);
  cloud = std::make_unique<cloud::Client>();
  cloud->http = http;
  if (services.cloud_endpoints) cloud->endpoints = std::move(*services.cloud_endpoints);
  cloud->policy = services.allow_loopback_cloud ? platform::HostPolicy::allow_loopback_for_tests()
                                                : platform::HostPolicy::public_only();
  // The secret is handed over as a callback, so it can be looked up when it is needed. Capturing
  // this holds up because the state can be neither copied nor moved and it owns the engine.
  strategy_engine = std::make_unique<StrategyEngine>(
      strategy_engine::http_kernel_api(http, [this] { return app_state::clash_api_secret(*this); }),
      *random_service, log);
  if (auto records = util::store_file::load<std::vector<SelfHealRecord>>(data_dir / "self-heal.json",
                                                                          app_state::parse_self_heal, log)) {
    // The list is newest first, so cutting the tail drops the oldest: of 130 records in the file,
    // the first 100 stay.
    if (records->size() > 100) records->resize(100);
    self_heal_records_.set(std::move(*records));
  }
  // Only entries under the built-in ids that are not marked built-in go.
  ruleset_store->remove_unflagged_builtin_entries();
  // One listing of the credential store serves every sweep: the node list's when its load made one.
  auto listed = node_store->take_listed_accounts();
  // An unset list and an empty one differ: unset skips the four sweeps below, while a failed
  // load_all leaves a set, empty list and they run with nothing to look at.
  if (!listed && !data_dir.empty()) {
    listed.emplace();
    // A store that cannot list leaves nothing to sweep.
    if (auto all = secrets->load_all(); all.ok())
      for (auto& [account, value] : *all) listed->push_back(account);
  }
  if (listed) {
    template_store->sweep_entries(*listed);
    ruleset_store->sweep_entries(*listed);
    sub_source_store->sweep_entries(*listed);
    profile_store->sweep_entries(*listed);
  }
  // Called even without a list, unlike the sweeps above, and placed last because it takes the list
  // over.
  snapshot_store->sweep_entries(std::move(listed));
  // Before any configuration is generated: a fresh installation routes without a download.
  if (auto installed = builtin_rulesets::install_builtin_rulesets(data_dir); !installed.ok())
    log.warn("built-in rule sets not installed: " + installed.error());
  // Until this point kernel is null, which is why spawn_background tests it before writing to its
  // log.
  kernel = std::make_unique<kernel_manager::KernelManager>(services);
  kernel->data_dir = data_dir;
  connection = connection::make_connection_services(services);
  unlock = std::make_unique<unlock_detector::UnlockDetector>(clock_service);
}

// The unlock detector goes first, while the stores and services its job may use are intact. The
// background threads are joined next, and the members are destroyed only after this body ends.
AppState::~AppState() {
  unlock.reset();
  // A job may start another while we wait; go on until none is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      // The threads are taken out under the lock and joined outside it. A job that calls
      // spawn_background needs the same lock, so joining while holding it would deadlock.
      std::lock_guard l(background_m_);
      threads.swap(background_threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
}

// With a runner set, the job is handed over and not tracked here, so the destructor does not wait
// for it. Otherwise the thread is listed before the lock is released: a job that starts another
// has it listed before it ends itself, and the destructor's next round finds it.
void AppState::spawn_background(std::function<void()> job) {
  if (background_runner) return background_runner(std::move(job));
  std::lock_guard l(background_m_);
  auto t = util::start_thread("background job", std::move(job));
  if (t.ok()) background_threads_.push_back(std::move(*t));
  else if (kernel) kernel->push_log("error", t.error());
}

// Without a runner, an exception from here leaves at once and there is not started; with one, both
// run whatever happens to the other.
void AppState::run_beside(const std::function<void()>& here, const std::function<void()>& there) {
  if (!beside_runner) {
    here();
    there();
    return;
  }
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  // The job refers to there and done on this call's stack, so the function must not return before
  // the job has finished with them.
  beside_runner([&there, &done] {
    try {
      there();
      done.set_value();
    } catch (...) {
      // Carried through the promise to the calling thread; an exception that escaped the job would
      // reach the runner and leave the wait below to depend on it.
      done.set_exception(std::current_exception());
    }
  });
  std::exception_ptr here_failed;
  try {
    here();
  } catch (...) {
    here_failed = std::current_exception();
  }
  // Waits without taking the result, even when here has failed. Calling get at this point would
  // throw the exception of there first and hide the one from here.
  ended.wait();
  if (here_failed) std::rethrow_exception(here_failed);
  // Throws the exception there ended with, if it had one.
  ended.get();
}

std::string AppState::now_stamp() const { return time_util::to_rfc3339_local(clock().now()); }

platform::HostPolicy AppState::download_policy() const {
  return allow_loopback_downloads_ ? platform::HostPolicy::allow_loopback_for_tests() : platform::HostPolicy::public_only();
}

// Hands over the bare pointer of the shared client, so the service is for use while this state
// lives.
ip_geo::Service AppState::ip_geo_service() const { return {http.get(), public_services.ip_geo, download_policy()}; }

// Reading and setting take the lock separately, so a caller that reads the state and then sets it
// has no guarantee that it stayed the same in between.
ConnectionState AppState::connection_state() { return connection_state_.copy(); }
void AppState::set_connection_state(ConnectionState s) { connection_state_.set(s); }
std::optional<std::string> AppState::last_error() { return last_error_.copy(); }
void AppState::set_last_error(std::optional<std::string> e) { last_error_.set(std::move(e)); }

// The lock is held from the insertion to the end of the write, so two records arriving together
// reach the file in the order they have in memory. With 100 records present, the new one goes to
// the front and the resize drops the oldest.
void AppState::record_self_heal(const std::string& reason, const std::string& path, std::uint64_t recovered_ms) {
  auto l = self_heal_records_.lock();
  l->insert(l->begin(), SelfHealRecord{now_stamp(), reason, path, recovered_ms});
  if (l->size() > 100) l->resize(100);
  // Without a data folder the history lives in memory only.
  if (data_dir.empty()) return;
  // A failed write keeps the record in memory (a history, not a setting); the next successful write
  // stores it, and the log says why this one did not.
  if (auto s = util::store_file::write(data_dir / "self-heal.json", app_state::write_self_heal(*l)); !s.ok())
    log.warn("self-heal.json not saved: " + s.error());
}

std::vector<SelfHealRecord> AppState::self_heal_records() { return self_heal_records_.copy(); }
void AppState::clear_self_heal_records() { self_heal_records_.set({}); }

}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::SelfHealRecord);
