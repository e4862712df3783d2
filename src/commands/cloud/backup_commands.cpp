#include <nlohmann/json.hpp>

#include "commands/cloud/account_context.hpp"
#include "commands/cloud/cloud_commands_parts.hpp"
#include "commands/table/command_table.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/cloud/backup/session_gate.hpp"
#include "core/cloud/cloud/snapshot_table.hpp"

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

Answer cloud_backup_list(AppState& st) {
  auto session = backup::require_session(account_of(st));
  if (!session.ok()) return cloud_failure(session.error());
  auto rows = zephlin::cloud::list_snapshots(*st.cloud, session->access_token, session->user_id);
  if (!rows.ok()) return cloud_failure(rows.error());
  OJson o = OJson::object();
  o["ok"] = true;
  o["snapshots"] = OJson::array();
  for (const auto& r : rows.value()) o["snapshots"].push_back(row_json(r));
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
  t.add_blocking("cloud_backup_delete", "内部错误: ", cloud_backup_delete, arg::state(), arg::named<std::string>("id"));
}

}  // namespace zephlin::commands::cloud
