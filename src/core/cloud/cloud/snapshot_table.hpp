/*
 * Separates the listing of backups from their content: a listed row has no ciphertext, which only
 * fetch_snapshot brings, one backup at a time. The calls take the access token for the bearer
 * header and the user id for the owner restriction, so both are needed.
 */
#pragma once
// The account's cloud backups: rows of the REST table "cloud_snapshots", always filtered by owner.
#include <string>
#include <vector>

#include "core/cloud/cloud/transport.hpp"

namespace zephlin::cloud {

struct CloudSnapshotRow {
  std::string id;
  std::string name;
  // Kept as the text received, and empty when the reply has none.
  std::string created_at;
  bool operator==(const CloudSnapshotRow&) const = default;
};

struct FetchedSnapshot {
  std::string name;
  std::string ciphertext;
};

// Does not fail on a missing member: the name falls back to "snapshot", the other two to empty
// text.
CloudSnapshotRow snapshot_row(const util::Json& v);

// The newest 50 backups of the account.
CloudResult<std::vector<CloudSnapshotRow>> list_snapshots(const Client& client, const std::string& access_token,
                                                          const std::string& user_id);
CloudResult<FetchedSnapshot> fetch_snapshot(const Client& client, const std::string& access_token,
                                            const std::string& user_id, const std::string& snapshot_id);
// The ciphertext is sent unchanged; nothing is encrypted on the way.
CloudResult<CloudSnapshotRow> create_snapshot(const Client& client, const std::string& access_token,
                                              const std::string& user_id, const std::string& name,
                                              const std::string& ciphertext);
CloudStatus delete_snapshot(const Client& client, const std::string& access_token, const std::string& user_id,
                            const std::string& snapshot_id);

}  // namespace zephlin::cloud
