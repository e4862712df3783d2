#include "control/data_reset/data_reset.hpp"
#include "control/connection_control/connection_control.hpp"

#include <filesystem>
#include <mutex>

#include "core/cloud/devices/sync_state.hpp"
#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/secret_store/clash_secret.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_engine/strategy_engine.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/profile_store/profile_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "core/traffic/insights/insights.hpp"
#include "core/traffic/latency_history/latency_history.hpp"
#include "platform/autostart.hpp"
#include "util/store_file.hpp"

namespace zephlin::data_reset {

util::Status factory_reset(AppState& st) {
  std::string dns_service = connection_control::dns_service_setting(st);
  if (auto stopped = st.kernel->stop_kernel(); !stopped.ok()) st.log.warn("factory reset: the kernel did not stop: " + stopped.error());
  connection_control::put_back_system(st, dns_service);
  st.set_connection_state(ConnectionState::disconnected);
  st.selected_node_id.set(std::nullopt);
  st.set_last_error(std::nullopt);
  {
    std::lock_guard<std::mutex> g(st.connection->lock);
    st.connection->given_config.reset();
  }
  st.connection->system_outcome.set(connection::SystemOutcome{});
  st.strategy_engine->stop();
  st.strategy_engine->clear_groups();
  insights::reset_snapshot(*st.insights_state.lock());
  latency_history::clear(*st.latency_history.lock());
  st.automation_state.set({});
  if (st.autostart)
    if (auto off = st.autostart->disable(); !off.ok())
      st.log.warn("factory reset: start at login could not be turned off: " + off.error());
  std::lock_guard edit(st.routing_edits);
  // Every store empties together or not at all; the files that only go away follow the commit.
  util::store_file::Batch change(st.data_dir);
  util::store_file::after_commit(&change, [&st] {
    st.net_tests->clear();
    for (const char* f : {"custom-config.json", "insights.json", "daily-stats.json", "rule-hits.json", "self-heal.json"}) {
      std::error_code ec;
      std::filesystem::remove(st.data_dir / f, ec);
    }
  });
  // The device is unpaired with the rest: its record now, its six entries among every other one
  // below, once the emptied files stand.
  // A store that could not be written leaves every file as it was, and every store as its file.
  std::optional<std::string> failed;
  auto note = [&](const auto& step) {
    if (!step.ok() && !failed) failed = step.error();
  };
  if (st.device_store) note(st.device_store->update([](devices::SyncState& s) { s = devices::SyncState{}; }, &change));
  note(st.node_store->clear_nodes(&change));
  note(st.strategy_store->clear(&change));
  note(st.rule_store->clear(&change));
  note(st.ruleset_store->replace_rule_sets({}, &change));
  for (const auto& p : st.ruleset_store->list_presets()) note(st.ruleset_store->delete_outbound_preset(p.id, &change));
  note(st.ruleset_store->set_default_preset_id(std::nullopt, &change));
  st.sub_source_store->clear_sources(&change);
  note(st.template_store->replace_all({}, &change));
  note(st.settings_store->reset_to_defaults(&change));
  if (failed) {
    st.reload_stores();
    return util::err(*failed);
  }
  st.snapshot_store->clear(&change);
  st.dns_log.lock()->clear();
  st.clear_self_heal_records();
  // Every credential entry the program made goes once the emptied files stand: the list of them lands
  // with those files, so a kill before they are gone leaves it for the next start to finish.
  std::vector<std::string> known = {secret_store::kClashApiSecretAccount};
  for (const auto& key : settings_store::SECRET_KEYS) known.push_back("settings:" + key);
  for (const auto& entry : devices::credential_entries()) known.push_back(entry);
  if (auto planned = secret_store::plan_forgetting(st.data_dir, *st.secrets, known, &change); !planned.ok())
    return util::err("重置凭据失败: " + planned.error());
  util::store_file::after_commit(&change, [&st] {
    for (const auto& failed : secret_store::forget_pending(st.data_dir, *st.secrets))
      st.log.warn("factory reset: a credential entry could not be removed: " + failed);
  });
  if (auto s = commit_change(st, change, "factory reset"); !s.ok()) return s;
  // The saved routing profiles name credential entries that are now gone: a document kept would put
  // references to nothing back into the routing at the next switch.
  if (st.profile_store) {
    for (const char* id : {"recommended", "custom"})
      if (auto removed = st.profile_store->delete_profile(id); !removed.ok())
        st.log.warn(std::string("factory reset: the profile ") + id + " could not be removed: " + removed.error());
    if (auto cleared = st.profile_store->set_active(std::nullopt); !cleared.ok())
      st.log.warn("factory reset: the active profile could not be cleared: " + cleared.error());
  }
  return util::Status::success();
}

}  // namespace zephlin::data_reset
