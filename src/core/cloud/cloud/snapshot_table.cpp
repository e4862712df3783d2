/*
 * Lists, reads, creates and deletes backup rows through rest_call. Ids that go into a query string
 * pass rest_filter_id first, so a malformed one stops the call before anything is sent. Reads and
 * deletes are limited by the owner filter, and a new row carries the owner as a column.
 */
#include "core/cloud/cloud/snapshot_table.hpp"
#include "util/json_member.hpp"

#include <nlohmann/json.hpp>

namespace zephlin::cloud {

using util::Json;

namespace {
// For a malformed backup id only; a malformed user id gives "bad_token", which asks the user to
// sign in again.
CloudError bad_id() { return error("invalid_id", "云端记录标识无效"); }

// The owner filter every query carries, or none for an id that is no UUID.
std::optional<std::string> owner_filter(const std::string& user_id) {
  auto id = rest_filter_id(user_id);
  if (!id) return std::nullopt;
  return "owner_user_id=eq." + *id;
}
}  // namespace

CloudSnapshotRow snapshot_row(const Json& v) {
  return CloudSnapshotRow{util::text_member_or(v, "id", ""), util::text_member_or(v, "name", "snapshot"), util::text_member_or(v, "created_at", "")};
}

CloudResult<std::vector<CloudSnapshotRow>> list_snapshots(const Client& client, const std::string& access_token,
                                                          const std::string& user_id) {
  auto owner = owner_filter(user_id);
  if (!owner) return error("bad_token", "会话令牌异常，请重新登录");
  auto r = rest_call(client, "GET",
                     "/cloud_snapshots?" + *owner + "&select=id,name,created_at&order=created_at.desc&limit=50",
                     access_token, std::nullopt);
  if (!r.ok()) return r.error();
  std::vector<CloudSnapshotRow> rows;
  // A successful reply that is no array gives an empty list, not an error.
  if (r.value().is_array())
    for (const auto& e : r.value()) rows.push_back(snapshot_row(e));
  return rows;
}

CloudResult<FetchedSnapshot> fetch_snapshot(const Client& client, const std::string& access_token,
                                            const std::string& user_id, const std::string& snapshot_id) {
  auto owner = owner_filter(user_id);
  if (!owner) return error("bad_token", "会话令牌异常，请重新登录");
  auto id = rest_filter_id(snapshot_id);
  if (!id) return bad_id();
  auto r = rest_call(client, "GET", "/cloud_snapshots?id=eq." + *id + "&" + *owner + "&select=name,ciphertext",
                     access_token, std::nullopt);
  if (!r.ok()) return r.error();
  // The id and the owner must both match, so a backup that belongs to another account looks the
  // same as a deleted one.
  if (!r.value().is_array() || r.value().empty()) return error("not_found", "云端备份不存在或已被删除");
  const Json& row = r.value()[0];
  std::string cipher = util::text_member_or(row, "ciphertext", "");
  // The fallback is empty as well, so a row without the member and a row with empty content both
  // end here.
  if (cipher.empty()) return error("bad_response", "云端备份内容为空");
  return FetchedSnapshot{util::text_member_or(row, "name", "snapshot"), std::move(cipher)};
}

CloudResult<CloudSnapshotRow> create_snapshot(const Client& client, const std::string& access_token,
                                              const std::string& user_id, const std::string& name,
                                              const std::string& ciphertext) {
  // Only the check matters here: the id travels in the JSON body, not in the query, and is sent as
  // given.
  if (!rest_filter_id(user_id)) return error("bad_token", "会话令牌异常，请重新登录");
  Json row{{"ciphertext", ciphertext}, {"name", name}, {"owner_user_id", user_id}};
  auto r = rest_call(client, "POST", "/cloud_snapshots", access_token, row);
  if (!r.ok()) return r.error();
  // rest_call asks for the stored row whenever it sends a body; the new id is taken from that row.
  if (!r.value().is_array() || r.value().empty()) return error("bad_response", "备份创建响应异常");
  return snapshot_row(r.value()[0]);
}

CloudStatus delete_snapshot(const Client& client, const std::string& access_token, const std::string& user_id,
                            const std::string& snapshot_id) {
  auto owner = owner_filter(user_id);
  if (!owner) return error("bad_token", "会话令牌异常，请重新登录");
  auto id = rest_filter_id(snapshot_id);
  if (!id) return bad_id();
  // The body of the reply is not looked at, so Done means the service accepted the request, not
  // that a row matched.
  auto r = rest_call(client, "DELETE", "/cloud_snapshots?id=eq." + *id + "&" + *owner, access_token, std::nullopt);
  if (!r.ok()) return r.error();
  return Done{};
}

}  // namespace zephlin::cloud
