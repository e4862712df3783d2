#pragma once
// The snapshot history: snapshots.json (newest first) and, in the folder "snapshots", one body per
// snapshot holding the node list. Bodies hold node secrets only as references to credential entries
// of their own ("snapshot:<snapshot id>:<position>:<node id>:<field>"), so a body stays restorable
// after the node itself, and its entries, are gone; a body and its entries go when its record
// leaves the list. A snapshot of everything keeps the urls of its rule sets and sources the same way
// ("snapshot:<snapshot id>:ruleset:<set id>:url", "...:subsource:<source id>:url"), named by the
// record itself, and they go with the record.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/nodes/node_secrets/node_secrets.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/templates/snapshot_store/snapshot.hpp"
#include "util/guarded.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin::platform {
class SecretBackend;
struct SecretChanges;
}
namespace zephlin::util {
class Logger;
class Clock;
class IdSource;
}  // namespace zephlin::util

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin {

namespace snapshot_store {
inline constexpr const char* kFileName = "snapshots.json";
inline constexpr const char* kBodyFolder = "snapshots";
inline constexpr std::size_t kKeep = 5;
inline constexpr std::size_t kKeepLegacy = 20;
inline constexpr const char* kUnsafeIdPrefix = "快照 ID 不能用作文件名: ";
inline constexpr const char* kUnknownIdPrefix = "快照不存在: ";
inline constexpr const char* kBodyExistsPrefix = "快照内容已存在: ";

// Only such ids name a body: letters, digits, "_" and "-", one plain file-name component.
bool is_body_id(std::string_view id);
// The credential account of one secret field ("uuid" or "password") of the node at a position.
std::string body_account(std::string_view snapshot_id, std::size_t position, std::string_view node_id,
                         std::string_view field);
// Whose entries the references of the node at a position of a body may name: its own there.
node_secrets::Owner body_owner(std::string_view snapshot_id, std::size_t position, std::string_view node_id);
}  // namespace snapshot_store

class SnapshotStore;
namespace snapshot_store {
struct StoreCopies;
struct RecordedStores;
}  // namespace snapshot_store

// A snapshot body written ahead of its record (SnapshotStore::write_ahead). A body that is never
// listed goes again with the object (after a kill, at the next start).
class SnapshotAhead {
 public:
  SnapshotAhead() = default;
  SnapshotAhead(SnapshotAhead&& o) noexcept;
  SnapshotAhead& operator=(SnapshotAhead&& o) noexcept;
  ~SnapshotAhead();
  // The record of the body (nodes, settings, rules, DNS log count; only the nodes for a body written
  // by write_nodes_ahead), put first under the body's id now, once its body is on disk and
  // snapshots.json holds it; else the body goes, the list stays as it was and the error says why.
  // Keeps 5 automatic and 5 manual records (each kind its own count).
  util::Result<Snapshot> list_saved(std::string label, bool manual = false, util::store_file::Batch* change = nullptr);
  // The same for callers that go on without it: a failure is logged and gives a record without an id.
  Snapshot list(std::string label, bool manual = false);
  // A full record also keeps the strategies (a JSON array) as they were.
  void include_strategies(util::JsonValue strategies) { strategies_ = std::move(strategies); }
  // A snapshot of everything a change may replace: the rule sets, presets with their default,
  // sources and templates too. Urls that name credentials go to entries of the snapshot's own first
  // and the record holds their references. Only beside a written body; when the entries cannot be
  // written the body goes too and written() gives the error.
  util::Status include_stores(const snapshot_store::StoreCopies& copies);
  // Whether the body was written; one that was not is never listed.
  const util::Status& written() const { return written_; }

 private:
  friend class SnapshotStore;
  struct Stores {
    util::JsonValue rule_sets, presets, sub_sources, templates;
    std::optional<std::string> default_preset_id;
    std::vector<std::string> accounts;  // the entries written for them
  };
  void drop();
  SnapshotStore* store_ = nullptr;
  std::string id_;
  std::uint64_t node_count_ = 0;
  std::optional<util::JsonValue> settings_, rules_, strategies_;
  std::optional<Stores> stores_;
  std::uint64_t dns_log_count_ = 0;
  bool full_ = true;
  util::Status written_ = util::Status::success();
};

class SnapshotStore {
 public:
  // Reads snapshots.json of data_dir; never fails. A file that cannot be read or parsed is moved aside
  // and the list starts empty. An empty data_dir keeps the list in memory only and touches no file.
  SnapshotStore(const std::filesystem::path& data_dir, std::shared_ptr<platform::SecretBackend> secrets,
                util::Logger& log, const util::Clock& clock, util::IdSource& ids);

  util::Status save(util::store_file::Batch* change = nullptr);

  // A snapshot is taken in two steps, so a change whose label is known only once other work is done
  // can take one: its body (and the body's entries) is written first, under an id drawn beforehand
  // (new_id), and the result's list() puts the record in place. Non-empty uuids and passwords go to
  // credential entries of the snapshot and the body holds their references; when any entry or the
  // file cannot be written, nothing is kept and written() gives the error.
  // settings: the settings object (a secret setting is written as its reference); anything but an
  // object is left out. rules: the user rules as a JSON array; anything else is recorded as null.
  std::string new_id();
  SnapshotAhead write_ahead(std::string id, const std::vector<ProxyNode>& nodes,
                            std::optional<util::JsonValue> settings, std::optional<util::JsonValue> rules,
                            std::uint64_t dns_log_count, util::store_file::Batch* change = nullptr);
  // The same for a nodes-only record.
  SnapshotAhead write_nodes_ahead(std::string id, const std::vector<ProxyNode>& nodes, util::store_file::Batch* change = nullptr);
  // Puts an old snapshot last; keeps 20 and saves.
  void append_legacy(Snapshot snapshot);
  // Empties the list and deletes every body, its credential entries and snapshots.json (inside a
  // change: an empty list with the change, the files after its commit).
  void clear(util::store_file::Batch* change = nullptr);
  // Reads the list of snapshots again: for a change across stores whose files did not take their place.
  void reload();

  std::vector<Snapshot> list();

  // The body's nodes with their secrets resolved (an entry that is gone leaves the field absent);
  // empty for an id without a readable body.
  std::vector<ProxyNode> load_body(std::string_view id);
  // The same, telling apart no body (nullopt) and a body that cannot be used (the error: the file
  // is damaged, or its secrets cannot be read from the credential store).
  util::Result<std::optional<std::vector<ProxyNode>>> read_body(std::string_view id);
  // The copies a record holds beside its body, read, with the urls kept in the snapshot's own
  // entries resolved. An error when a copy does not read or an entry it names is gone.
  util::Result<snapshot_store::RecordedStores> read_copies(const Snapshot& snapshot);
  // Removes credential entries of snapshots that are neither listed nor have a body left (a change
  // cut off half-way). Called once at start-up; `accounts`, when given, are the store's accounts as
  // listed moments before (the node store's load lists them), so the store is not listed twice.
  void sweep_entries(std::optional<std::vector<std::string>> accounts = std::nullopt);

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  friend class SnapshotAhead;
  Snapshot make(std::uint64_t node_count, std::string label, bool full, std::optional<util::JsonValue> settings,
                std::optional<util::JsonValue> rules, std::uint64_t dns_log_count, std::string id);
  // Writes the body of the id once. Called with bodies_mutex_ held.
  util::Status write_body_file(std::string_view id, const std::vector<ProxyNode>& nodes,
                               util::store_file::Batch* change = nullptr);
  // Puts the record first, dropping the oldest of its kind beyond 5, and saves; the error when
  // snapshots.json could not be written (the list then as it was).
  util::Result<Snapshot> put_first_saved(Snapshot s, util::store_file::Batch* change = nullptr);
  // Removes the bodies of the ids and the entries of record_accounts, each only while no record of
  // its snapshot is listed.
  void drop_bodies(const std::vector<std::string>& ids, const std::vector<std::string>& record_accounts = {});
  bool purge_body(const std::string& id);
  bool listed(std::string_view id);
  // Whether a body of the id was set aside as damaged.
  bool has_body_aside(std::string_view id) const;
  std::filesystem::path body_path(std::string_view id) const;
  void save_or_warn(util::store_file::Batch* change = nullptr);
  // snapshots.json, every body and its credential entries, then the records' own entries.
  void remove_files(const platform::SecretChanges& records);
  void forget_entries(const platform::SecretChanges& records);

  std::filesystem::path data_dir_;
  std::shared_ptr<platform::SecretBackend> secrets_;
  util::Logger& log_;
  const util::Clock& clock_;
  util::IdSource& ids_;
  util::Guarded<std::vector<Snapshot>> list_;
  // Serializes writes of snapshots.json, so the newest list is the one that lands.
  std::mutex save_mutex_;
  // Serializes writing and deleting bodies, so no body is written for a record that just left the list.
  std::mutex bodies_mutex_;
};

}  // namespace zephlin
