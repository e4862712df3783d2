#include <nlohmann/json.hpp>

#include "commands/cloud/account_context.hpp"
#include "commands/cloud/cloud_commands_parts.hpp"
#include "commands/table/command_table.hpp"
#include "core/state/app_state/app_state.hpp"
#include "control/cloud_backup.hpp"
#include "core/cloud/backup/backup_bundle.hpp"
#include "core/cloud/backup/backup_crypto.hpp"
#include "core/cloud/backup/cloud_backups.hpp"
#include "core/cloud/backup/session_gate.hpp"
#include "core/cloud/cloud/snapshot_table.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "util/time_util.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::commands::cloud {

namespace {

using util::OJson;

OJson row_json(const zephlin::cloud::CloudSnapshotRow& r) {
  OJson o = OJson::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["createdAt"] = r.created_at;
  return o;
}

}  // namespace

std::string default_snapshot_name(AppState& st) {
  const auto sync = devices::current_sync_state(*st.device_store);
  const std::string who = sync.deviceName && !sync.deviceName->empty() ? *sync.deviceName : "本机";
  // "YYYY-MM-DDTHH:MM…" in local time, to the minute.
  const std::string stamp = time_util::to_rfc3339_local(st.clock().now());
  return who + " · " + stamp.substr(0, 10) + " " + stamp.substr(11, 5);
}

namespace {

// The list answers its "snapshots" whatever happened: empty on a failure.
OJson list_failure(const zephlin::cloud::CloudError& e) {
  OJson o = OJson::object();
  o["ok"] = false;
  o["snapshots"] = OJson::array();
  o["error"] = e.code;
  o["message"] = e.message;
  return o;
}

Answer cloud_backup_list(AppState& st) {
  auto session = backup::require_session(account_of(st));
  if (!session.ok()) return list_failure(session.error());
  auto rows = zephlin::cloud::list_snapshots(*st.cloud, session->access_token, session->user_id);
  if (!rows.ok()) return list_failure(rows.error());
  OJson o = OJson::object();
  o["ok"] = true;
  o["snapshots"] = OJson::array();
  for (const auto& r : rows.value()) o["snapshots"].push_back(row_json(r));
  return o;
}

Answer cloud_backup_upload(AppState& st, std::optional<std::string> name) {
  const auto sync = devices::current_sync_state(*st.device_store);
  const std::string label = backup::backup_label(st.settings_store->typed());
  auto seal = [&](const std::string& user) {
    return backup::encrypt(label, user, util::dump_compact(backup::build_bundle(st)));
  };
  auto row = backup::upload(account_of(st), sync.limits,
                            backup::upload_name(name, [&] { return default_snapshot_name(st); }), seal);
  if (!row.ok()) return cloud_failure(row.error());
  OJson o = OJson::object();
  o["ok"] = true;
  o["snapshot"] = row_json(row.value());
  o["message"] = "配置已备份到云端";
  return o;
}

Answer cloud_backup_restore(AppHandle& app, AppState& st, std::string id) {
  auto fetched = backup::fetch_for_restore(account_of(st), id);
  if (!fetched.ok()) return cloud_failure(fetched.error());
  auto plain = backup::decrypt(backup::backup_label(st.settings_store->typed()), fetched->user_id, fetched->ciphertext);
  if (!plain.ok()) return cloud_failure(plain.error());
  auto bundle = util::parse_json(plain.value());
  if (!bundle.ok()) return cloud_failure(zephlin::cloud::error("bad_bundle", "备份包解析失败: " + bundle.error()));
  auto applied = control::parse_bundle(&app, st, bundle.value());
  if (!applied.ok()) return cloud_failure(zephlin::cloud::error("apply_failed", "恢复失败: " + applied.error()));
  OJson o = OJson::object();
  o["ok"] = true;
  o["name"] = fetched->name;
  o["summary"] = applied.value();
  o["message"] = "已从云端恢复配置（原配置已自动快照）";
  return o;
}

Answer cloud_backup_delete(AppState& st, std::string id) {
  auto session = backup::require_session(account_of(st));
  if (!session.ok()) return cloud_failure(session.error());
  auto r = zephlin::cloud::delete_snapshot(*st.cloud, session->access_token, session->user_id, id);
  if (!r.ok()) return cloud_failure(r.error());
  OJson o = OJson::object();
  o["ok"] = true;
  o["message"] = "已删除云端备份";
  return o;
}

}  // namespace

void register_backup_commands(CommandTable& t) {
  t.add_blocking("cloud_backup_list", "内部错误: ", cloud_backup_list, arg::state());
  t.add_blocking("cloud_backup_upload", "内部错误: ", cloud_backup_upload, arg::state(),
                 arg::named<std::optional<std::string>>("name"));
  t.add_blocking("cloud_backup_restore", "内部错误: ", cloud_backup_restore, arg::app(), arg::state(),
                 arg::named<std::string>("id"));
  t.add_blocking("cloud_backup_delete", "内部错误: ", cloud_backup_delete, arg::state(), arg::named<std::string>("id"));
}

}  // namespace zephlin::commands::cloud
