#pragma once
// The one state object of the application: every store, each behind its own named lock, and the
// connection state, last error and self-healing records.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/automation/automation_state/automation_state.hpp"
#include "core/diagnostics/ip_geo/ip_geo.hpp"
#include "core/rules/rule_hits/rule_hit_stats.hpp"
#include "core/state/services/services.hpp"
#include "core/state/endpoints/endpoints.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/traffic/insights/insights.hpp"
#include "core/traffic/latency_history/latency_history.hpp"
#include "core/traffic/traffic/traffic_state.hpp"
#include "core/state/endpoints/endpoints.hpp"
#include "platform/env.hpp"
#include "util/guarded.hpp"

namespace zephlin::platform {
class SecretBackend;
class Autostart;
class HttpClient;
class HostPolicy;
class NetProbe;
class SocketTable;
class RouteTable;
class Opener;
class LoopbackListener;
class CaptchaWindow;
}  // namespace zephlin::platform
namespace zephlin::devices {
class DeviceStore;
}
namespace zephlin::cloud {
struct Client;
}
namespace zephlin::util {
class Logger;
class Clock;
class IdSource;
class Sleeper;
}  // namespace zephlin::util
namespace zephlin::util::store_file {
class Batch;
}
namespace zephlin::kernel_manager {
class KernelManager;
}
namespace zephlin::net_test_store {
class NetTestStore;
}
namespace zephlin::connection {
struct ConnectionServices;
}  // namespace zephlin::connection
namespace zephlin::unlock_detector {
class UnlockDetector;
}

namespace zephlin {

class NodeStore;
class StrategyStore;
class RuleStore;
class RuleSetStore;
class SubSourceStore;
class SnapshotStore;
class TemplateStore;
class ProfileStore;
class StrategyEngine;

enum class ConnectionState : std::uint8_t { disconnected = 0, connecting = 1, connected = 2, disconnecting = 3, failed = 4 };
const char* connection_state_word(ConnectionState s);
// The state as the user reads it ("已连接").
const char* connection_state_text(ConnectionState s);

struct SelfHealRecord {
  std::string at;
  std::string reason;
  std::string path;
  std::uint64_t recoveredMs = 0;
  bool operator==(const SelfHealRecord&) const = default;
};

class AppState {
 public:
  // Creates the data folder and loads every store; throws std::invalid_argument when a service is
  // missing, never fails otherwise.
  explicit AppState(AppServices services);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path data_dir;
  const std::shared_ptr<platform::SecretBackend> secrets;
  const std::shared_ptr<platform::Autostart> autostart;
  util::Logger& log;
  const std::shared_ptr<platform::HttpClient> http;
  const std::shared_ptr<platform::NetProbe> net;
  const std::shared_ptr<platform::SocketTable> sockets;
  const std::shared_ptr<platform::RouteTable> routes;
  const endpoints::PublicServices public_services;
  const std::shared_ptr<const util::Clock> clock_service;
  const std::shared_ptr<util::IdSource> id_service;
  const std::shared_ptr<util::RandomSource> random_service;
  const std::shared_ptr<util::Sleeper> sleeper_service;
  const util::Clock& clock() const { return *clock_service; }
  util::IdSource& ids() const { return *id_service; }
  util::Sleeper& sleeper() const { return *sleeper_service; }
  // The clock's present moment as a local RFC 3339 stamp, as records store it.
  std::string now_stamp() const;
  // The host policy of rule-set and subscription downloads.
  platform::HostPolicy download_policy() const;
  // The geolocation service with the program's client and that policy.
  ip_geo::Service ip_geo_service() const;

  // Loaded in this order at construction.
  std::unique_ptr<NodeStore> node_store;
  std::unique_ptr<StrategyStore> strategy_store;
  std::unique_ptr<RuleStore> rule_store;
  std::unique_ptr<RuleSetStore> ruleset_store;
  std::unique_ptr<SettingsStore> settings_store;
  std::unique_ptr<SubSourceStore> sub_source_store;
  std::unique_ptr<SnapshotStore> snapshot_store;
  std::unique_ptr<TemplateStore> template_store;
  std::unique_ptr<ProfileStore> profile_store;
  // Reads the files of the stores a change across stores writes (nodes, sources, rules, strategies,
  // rule sets and presets, settings, templates, the snapshot list) again: after a change that no file took, or that
  // stopped half-way before its commit, each holds what its file holds.
  void reload_stores();
  std::unique_ptr<StrategyEngine> strategy_engine;
  // The pairing with the account web site, from devices.json.
  std::unique_ptr<devices::DeviceStore> device_store;
  // The cloud account's client: the program's HTTP client, the endpoints and their host policy.
  std::unique_ptr<cloud::Client> cloud;
  const std::shared_ptr<platform::Opener> url_opener;
  // The human check's window before a guest identity; none without a desktop.
  const std::shared_ptr<platform::CaptchaWindow> captcha_window;
  const platform::EnvLookup env;
  const std::function<util::Result<std::unique_ptr<platform::LoopbackListener>>()> listen_callback;
  util::Guarded<std::optional<std::string>> selected_node_id{"selected_node_id"};
  // The one selection every reader takes: the stored "selectedNodeId", which every pick writes (the
  // dashboard's, the tray's, the network screen's), else the one select_node set for this run.
  std::optional<std::string> selected_node();
  // What the last generation for the kernel (connect, re-apply) warned of: left-out nodes, rule sets
  // without content and the like.
  util::Guarded<std::vector<std::string>> generation_warnings{"generation_warnings"};
  // Taken while the background GeoSite-CN download runs, so only one runs at a time.
  std::atomic<bool> geosite_downloading{false};
  // The kernel process, its configuration and log; the connection's services and lock.
  std::unique_ptr<kernel_manager::KernelManager> kernel;
  std::unique_ptr<connection::ConnectionServices> connection;
  util::Guarded<traffic::TrafficState> traffic_state{"traffic_state"};
  // Domains of the connections the sampler saw, newest first, at most 500.
  util::Guarded<std::deque<traffic::DnsLogEntry>> dns_log{"dns_log"};
  // The rule-hit statistics and the finished days, loaded from rule-hits.json and daily-stats.json.
  util::Guarded<automation_state::AutomationState> automation_state{"automation_state"};
  // Bytes per host, exit and action, restored from insights.json.
  util::Guarded<insights::InsightsState> insights_state{"insights_state"};
  util::Guarded<latency_history::LatencyHistory> latency_history{"latency_history"};
  // The unlock detection's job; the destructor ends a running job before anything it uses goes.
  std::unique_ptr<unlock_detector::UnlockDetector> unlock;
  // The latest measurement of each node, from net_tests.json.
  std::unique_ptr<net_test_store::NetTestStore> net_tests;
  // A day's geolocation answers, by the exact text looked up.
  util::Guarded<ip_geo::Cache> ip_geo_cache{"ip_geo_cache"};
  // Held for the whole of a routing edit (template application, package import, profile switch),
  // so two of them never interleave their store replacements.
  std::recursive_mutex routing_edits;

  ConnectionState connection_state();
  void set_connection_state(ConnectionState s);
  std::optional<std::string> last_error();
  void set_last_error(std::optional<std::string> e);

  // Newest first, at most 100, mirrored in self-heal.json.
  void record_self_heal(const std::string& reason, const std::string& path, std::uint64_t recovered_ms);
  std::vector<SelfHealRecord> self_heal_records();
  void clear_self_heal_records();

  // Work that outlives the call starting it (downloads after connect, a template's rule-set refresh).
  // It runs on background_runner when the program set one (its blocking pool, drained before the
  // state goes), otherwise on a thread of its own that the state joins before it is destroyed.
  // A job the system refuses a thread is not run; the kernel log says so.
  using BackgroundRunner = std::function<void(std::function<void()>)>;
  BackgroundRunner background_runner;
  void spawn_background(std::function<void()> job);
  // Work a call waits for while it does its own: the program sets its blocking pool. Unlike background
  // work it is never held back for later.
  BackgroundRunner beside_runner;
  // Runs there on beside_runner while here runs on the calling thread, and returns when both have
  // ended (an exception of either is thrown again here, here's first). Without a runner, one after
  // the other on the calling thread: the program's one pool, with its cap, is the only place work
  // runs side by side.
  void run_beside(const std::function<void()>& here, const std::function<void()>& there);

 private:
  std::mutex background_m_;
  std::vector<std::thread> background_threads_;
  util::Guarded<ConnectionState> connection_state_{"connection_state", ConnectionState::disconnected};
  util::Guarded<std::optional<std::string>> last_error_{"last_error"};
  util::Guarded<std::vector<SelfHealRecord>> self_heal_records_{"self_heal_records"};
  const bool allow_loopback_downloads_;
};

namespace app_state {
// Reads self-heal.json content; any fault gives an empty list.
util::Result<std::vector<SelfHealRecord>> parse_self_heal(std::string_view text);
std::string write_self_heal(const std::vector<SelfHealRecord>& records);
// An existing data folder that others may read or enter is made owner-only, with a warning.
void narrow_data_folder(const std::filesystem::path& dir, util::Logger& log);
}  // namespace app_state

// Puts a change across stores in place. Journalled, it stands (what could not be put in place now,
// the next start does; logged under `what`); else no file took it: the stores read their files
// again (reload_stores) and the error says why.
util::Status commit_change(AppState& st, util::store_file::Batch& change, std::string_view what);

}  // namespace zephlin
