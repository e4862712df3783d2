#pragma once
// The account's side of a cloud backup upload and restore: the session gate, the plan's limit, the
// backup's name and the table requests. Sealing the bundle (building and encrypting it) and opening
// it again are handed in by the caller.
#include <functional>
#include <optional>
#include <string>

#include "core/cloud/backup/session_gate.hpp"
#include "core/cloud/cloud/plan_records.hpp"
#include "core/cloud/cloud/snapshot_table.hpp"

namespace zephlin::backup {

// The ciphertext of the current configuration for the account, or its failure.
using Seal = std::function<zephlin::cloud::CloudResult<std::string>(const std::string& user_id)>;

// "backup_limit_reached" when rows already fill the limit.
std::optional<zephlin::cloud::CloudError> backup_limit_error(std::size_t rows, std::uint32_t limit);
// The name given, trimmed, when that leaves something; else fallback().
std::string upload_name(const std::optional<std::string>& name, const std::function<std::string()>& fallback);

zephlin::cloud::CloudResult<zephlin::cloud::CloudSnapshotRow> upload(const auth::Account& account,
                                                                     const zephlin::cloud::PlanLimits& limits,
                                                                     const std::string& name, const Seal& seal);

struct FetchedBackup {
  std::string name;
  std::string ciphertext;
  std::string user_id;  // the account the backup was opened for
};
zephlin::cloud::CloudResult<FetchedBackup> fetch_for_restore(const auth::Account& account, const std::string& id);

}  // namespace zephlin::backup
