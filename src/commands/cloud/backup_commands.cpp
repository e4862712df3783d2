/*
 * Answers the commands that list, upload, restore and delete cloud backups, and those that set or
 * clear the passphrase sealing them. The handlers share one credential store entry, that
 * passphrase: sealing an upload fails without it, and a restore uses it both to open a backup and
 * to decide how far an old-format one is believed. Most failures become answers with ok false and
 * a code, while the two passphrase commands report theirs through util::err. A restore fetches,
 * judges, decrypts and parses before it applies anything, so a refusal on the way leaves the
 * configuration alone.
 */
#include <nlohmann/json.hpp>

#include "commands/cloud/account_context.hpp"
#include "commands/cloud/cloud_commands_parts.hpp"
#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "control/cloud_backup/cloud_backup.hpp"
#include "control/backup_bundle/backup_bundle.hpp"
#include "core/cloud/backup/backup_crypto.hpp"
#include "core/cloud/backup/cloud_backups.hpp"
#include "core/cloud/backup/session_gate.hpp"
#include "core/cloud/cloud/snapshot_table.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "util/time_util.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::commands::cloud {

namespace {

using util::OJson;

// These are the three keys the BackupRow table requires, used for listed backups and for one just
// uploaded.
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
  // An empty device name counts as none, so a backup's name never starts with the bare separator.
  const std::string who = sync.deviceName && !sync.deviceName->empty() ? *sync.deviceName : "本机";
  // "YYYY-MM-DDTHH:MM…" in local time, to the minute.
  const std::string stamp = time_util::to_rfc3339_local(st.clock().now());
  // Characters 0 to 9 are the date and 11 to 15 the hour and minute; the T at index 10, the
  // seconds and the offset are dropped, so a stamp ending in T07:08:09+08:00 gives 07:08. A stamp
  // shorter than 11 characters would make the second substr throw.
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

// The session comes first because the query needs its token and user id; a failure of either step
// goes through list_failure, so the caller can read "snapshots" without checking ok.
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

// The passphrase kept in the credential store; nothing when none is set.
zephlin::cloud::CloudResult<std::optional<std::string>> stored_passphrase(AppState& st) {
  // A failed read is passed on as an error, not as nothing: a restore takes nothing to mean that
  // no passphrase was set, and would then give an old-format backup full trust.
  auto r = secret_store::get_entry(*st.secrets, backup::kPassphraseEntry);
  if (!r.ok()) return zephlin::cloud::error("secret_store", "读取备份密码失败: " + r.error());
  auto value = std::move(r).value();
  // An empty entry counts as unset, so nothing is sealed under an empty passphrase.
  if (value && value->empty()) value.reset();
  return value;
}

Answer cloud_backup_upload(AppState& st, std::optional<std::string> name) {
  const auto sync = devices::current_sync_state(*st.device_store);
  // Sealed under the user's own passphrase: the service stores what it cannot read.
  auto seal = [&](const std::string&) -> zephlin::cloud::CloudResult<std::string> {
    // The passphrase is read when the callback runs, and a missing one ends the upload with
    // no_passphrase. The callback's own string argument is ignored, since the key comes from the
    // passphrase alone.
    auto passphrase = stored_passphrase(st);
    if (!passphrase.ok()) return passphrase.error();
    if (!passphrase.value())
      return zephlin::cloud::error("no_passphrase", "请先在账号页设置备份密码：云端备份以它加密，服务无法读取");
    return backup::encrypt_with_passphrase(*passphrase.value(), util::dump_compact(backup_bundle::build_bundle(st)));
  };
  // The default name is passed as a callable, so the clock and device name are read only if
  // upload_name asks for them.
  auto row = backup::upload(account_of(st), sync.limits,
                            backup::upload_name(name, [&] { return default_snapshot_name(st); }), seal);
  if (!row.ok()) return cloud_failure(row.error());
  OJson o = OJson::object();
  o["ok"] = true;
  o["snapshot"] = row_json(row.value());
  o["message"] = "配置已备份到云端";
  return o;
}

constexpr const char* kLegacyNotice = "此备份为旧格式，云端服务可以读取其内容；设置备份密码后重新备份，即改为只有你能解密";
// Names what a confirmed restore leaves out, so it has to stay in step with what
// Trust::service_readable drops.
constexpr const char* kLegacyRefused =
    "此备份为旧格式，以云端服务也知道的密钥加密，可能由服务伪造；已设置备份密码时不直接恢复。"
    "确认后仍可恢复，但其中的节点、订阅源、规则集、服务器地址、局域网共享、自动连接与凭据不会恢复";

Answer cloud_backup_restore(AppHandle& app, AppState& st, std::string id, std::optional<std::string> passphrase,
                            std::optional<bool> confirm_legacy) {
  auto fetched = backup::fetch_for_restore(account_of(st), id);
  if (!fetched.ok()) return cloud_failure(fetched.error());
  // The format is read from the ciphertext itself. Trust stays own for a passphrase backup, and
  // for an old-format one when no passphrase is stored; an old-format one with a passphrase stored
  // is either refused or lowered to service_readable.
  const bool legacy = backup::blob_format(fetched->ciphertext) == backup::BlobFormat::account_key;
  auto trust = backup_bundle::Trust::own;
  if (legacy) {
    auto stored = stored_passphrase(st);
    if (!stored.ok()) return cloud_failure(stored.error());
    // With a passphrase set, every backup of the user's own is sealed under it: one the service can
    // read may be one it wrote. Told before anything changes; taken only on the user's word, and then
    // without what would hand the service the traffic or this machine.
    if (stored.value()) {
      // A missing flag counts as false: the first call gets legacy_unconfirmed, and a repeat with
      // confirmLegacy true goes on.
      if (!confirm_legacy.value_or(false))
        return cloud_failure(zephlin::cloud::error("legacy_unconfirmed", kLegacyRefused));
      trust = backup_bundle::Trust::service_readable;
    }
  }
  bool keep_given = false;
  zephlin::cloud::CloudResult<std::string> plain = std::string();
  if (backup::blob_format(fetched->ciphertext) == backup::BlobFormat::passphrase) {
    // An empty passphrase is the same as none given and falls back to the stored one.
    if (passphrase && passphrase->empty()) passphrase.reset();
    auto stored = stored_passphrase(st);
    if (!stored.ok()) return cloud_failure(stored.error());
    // Another device's backup: the passphrase is asked for, and kept here once it opened the backup.
    keep_given = passphrase && !stored.value();
    // A given passphrase wins over the stored one, so a backup sealed under a different one can be
    // opened; the stored one is then not replaced, as keep_given is false.
    const std::optional<std::string>& use = passphrase ? passphrase : stored.value();
    if (!use)
      return cloud_failure(zephlin::cloud::error("passphrase_required", "此备份由备份密码加密，请输入备份密码"));
    plain = backup::decrypt_with_passphrase(*use, fetched->ciphertext);
  } else {
    // This key is made from the backup label and the user id, with no passphrase involved, so any
    // given one is ignored here.
    plain = backup::decrypt(backup::backup_label(st.settings_store->typed()), fetched->user_id, fetched->ciphertext);
  }
  if (!plain.ok()) return cloud_failure(plain.error());
  auto bundle = util::parse_json(plain.value());
  if (!bundle.ok()) return cloud_failure(zephlin::cloud::error("bad_bundle", "备份包解析失败: " + bundle.error()));
  auto applied = cloud_backup::parse_bundle(&app, st, bundle.value(), trust);
  if (!applied.ok()) return cloud_failure(zephlin::cloud::error("apply_failed", "恢复失败: " + applied.error()));
  OJson o = OJson::object();
  o["ok"] = true;
  o["name"] = fetched->name;
  o["summary"] = applied.value();
  o["message"] = "已从云端恢复配置（原配置已自动快照）";
  // Saved only after the bundle was decrypted, parsed and applied, so a mistyped passphrase is
  // never kept. A failed save does not fail the restore: passphraseSaved is then false, and the
  // key is absent when there was nothing to save.
  if (keep_given) o["passphraseSaved"] = secret_store::set_entry(*st.secrets, backup::kPassphraseEntry, *passphrase).ok();
  if (legacy) o["notice"] = kLegacyNotice;
  return o;
}

Answer backup_passphrase_status(AppState& st) {
  auto stored = stored_passphrase(st);
  // An unreadable store is an error here, so it can't be mistaken for "no passphrase set".
  if (!stored.ok()) return util::err(stored.error().message);
  OJson o = OJson::object();
  o["set"] = stored.value().has_value();
  return o;
}

// An empty passphrase removes it; new backups then wait for another.
Answer set_backup_passphrase(AppState& st, std::string passphrase) {
  OJson o = OJson::object();
  if (passphrase.empty()) {
    if (auto r = secret_store::delete_entry(*st.secrets, backup::kPassphraseEntry); !r.ok())
      return util::err("清除备份密码失败: " + r.error());
    o["ok"] = true;
    o["set"] = false;
    o["message"] = "已清除备份密码";
    return o;
  }
  std::size_t chars = 0;
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "密码" is 6 bytes but counts
  // as 2. The byte length would let short Chinese passphrases past the minimum. The check comes
  // before the write, so a rejected passphrase leaves the stored one in place.
  for (unsigned char c : passphrase) chars += (c & 0xC0) != 0x80;
  if (chars < backup::kMinPassphrase)
    return util::err("备份密码至少需要 " + std::to_string(backup::kMinPassphrase) + " 个字符");
  if (auto r = secret_store::set_entry(*st.secrets, backup::kPassphraseEntry, passphrase); !r.ok())
    return util::err("保存备份密码失败: " + r.error());
  o["ok"] = true;
  o["set"] = true;
  o["message"] = "备份密码已保存；在其他设备恢复备份时需要输入它，遗忘后无法解密";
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

// Commands that reach the cloud service are added as blocking; the two that touch only the
// credential store run inline. The argument names are the keys callers must send, such as
// confirmLegacy.
void register_backup_commands(CommandTable& t) {
  t.add_blocking("cloud_backup_list", "内部错误: ", cloud_backup_list, arg::state());
  t.add_blocking("cloud_backup_upload", "内部错误: ", cloud_backup_upload, arg::state(),
                 arg::named<std::optional<std::string>>("name"));
  t.add_blocking("cloud_backup_restore", "内部错误: ", cloud_backup_restore, arg::app(), arg::state(),
                 arg::named<std::string>("id"), arg::named<std::optional<std::string>>("passphrase"),
                 arg::named<std::optional<bool>>("confirmLegacy"));
  t.add("backup_passphrase_status", Mode::inline_call, backup_passphrase_status, arg::state());
  t.add("set_backup_passphrase", Mode::inline_call, set_backup_passphrase, arg::state(),
        arg::named<std::string>("passphrase"));
  t.add_blocking("cloud_backup_delete", "内部错误: ", cloud_backup_delete, arg::state(), arg::named<std::string>("id"));
}

}  // namespace zephlin::commands::cloud
