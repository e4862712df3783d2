/*
 * Runs a backup upload or restore fetch as a chain in which the first failure is returned and ends
 * the work. Both start at require_session, whose token and user id serve the later requests.
 */
#include "core/cloud/backup/cloud_backups.hpp"

#include "util/text/unicode.hpp"

namespace zephlin::backup {

// With a limit of 5, four rows pass and five are refused; a limit of 0 refuses any upload.
std::optional<cloud::CloudError> backup_limit_error(std::size_t rows, std::uint32_t limit) {
  if (rows < limit) return std::nullopt;
  return cloud::error("backup_limit_reached",
                      "云端备份已达套餐上限（" + std::to_string(limit) + " 条），请先删除旧备份");
}

std::string upload_name(const std::optional<std::string>& name, const std::function<std::string()>& fallback) {
  if (name) {
    std::string_view t = util::text::trim(*name);
    if (!t.empty()) return std::string(t);
  }
  return fallback();
}

cloud::CloudResult<cloud::CloudSnapshotRow> upload(const auth::Account& account, const cloud::PlanLimits& limits,
                                                   const std::string& name, const Seal& seal) {
  auto session = require_session(account);
  if (!session.ok()) return session.error();
  auto rows = cloud::list_snapshots(account.client, session->access_token, session->user_id);
  if (!rows.ok()) return rows.error();
  // Counted before sealing, so a full account does not pay for building and encrypting a bundle.
  if (auto full = backup_limit_error(rows->size(), limits.cloudBackups)) return *full;
  // Sealing uses the same user id as the new row, so the ciphertext and its owner match.
  auto sealed = seal(session->user_id);
  if (!sealed.ok()) return sealed.error();
  return cloud::create_snapshot(account.client, session->access_token, session->user_id, name, sealed.value());
}

cloud::CloudResult<FetchedBackup> fetch_for_restore(const auth::Account& account, const std::string& id) {
  auto session = require_session(account);
  if (!session.ok()) return session.error();
  auto fetched = cloud::fetch_snapshot(account.client, session->access_token, session->user_id, id);
  if (!fetched.ok()) return fetched.error();
  return FetchedBackup{fetched->name, fetched->ciphertext, session->user_id};
}

}  // namespace zephlin::backup
