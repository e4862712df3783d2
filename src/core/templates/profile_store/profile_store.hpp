#pragma once
// Saved routing profiles: the folder "profiles" with index.json (which profile is active) and one
// document per profile id.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin::util {
class Logger;
}
namespace zephlin::platform {
class SecretBackend;
}

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin {

struct ProfileIndex {
  std::optional<std::string> active;
  bool operator==(const ProfileIndex&) const = default;
};

// The routing side of the configuration. The three lists hold each element in its record's JSON
// form (Strategy, RuleSetEntry, UserRule); they are checked to be lists, and their elements are
// read by the owners of those records.
struct ProfileSnapshot {
  std::vector<util::JsonValue> strategies;
  std::vector<util::JsonValue> ruleSets;
  std::vector<util::JsonValue> rules;
  std::map<std::string, util::JsonValue> settings;
  std::optional<std::string> defaultPresetId;
  std::string savedAt;
  bool operator==(const ProfileSnapshot&) const = default;
};

namespace profile_store {
inline constexpr const char* kFolder = "profiles";
inline constexpr const char* kIndexFile = "index.json";
inline constexpr const char* kUnsafeIdPrefix = "路由配置 ID 不能用作文件名: ";

// True for an id that names a document: one plain component of letters, digits, "_" and "-".
bool is_valid_profile_id(std::string_view id);
}  // namespace profile_store

class ProfileStore {
 public:
  // Reads profiles/index.json of data_dir once; never fails. An index that cannot be read or parsed
  // is moved aside and no profile is active. An empty data_dir keeps everything in memory.
  // With a credential store, a rule set's url that carries a login or a query is kept there
  // ("profile:<id>:url:<digest>") and the document holds its reference, as rulesets.json does.
  ProfileStore(const std::filesystem::path& data_dir, util::Logger& log,
               std::shared_ptr<platform::SecretBackend> secrets = nullptr);

  std::optional<std::string> active_id();
  // Replaces the active id and rewrites index.json; the in-memory id changes even when the write fails.
  util::Status set_active(std::optional<std::string> id, util::store_file::Batch* change = nullptr);
  // Reads the active mark again: for a change across stores whose files did not take their place.
  void reload();

  // The document of an id: the folder joined with "<id>.json"; none for an id that cannot name a file.
  std::optional<std::filesystem::path> profile_path(std::string_view id) const;
  // None when the id has no readable document; an unreadable one is moved aside.
  std::optional<ProfileSnapshot> load_profile(std::string_view id);
  util::Status save_profile(std::string_view id, const ProfileSnapshot& profile, util::store_file::Batch* change = nullptr);
  // Removes the id's document if there is one, then its credential entries; the active id stays.
  util::Status delete_profile(std::string_view id, util::store_file::Batch* change = nullptr);
  // Removes the "profile:" entries (of `listed`, the credential store's accounts) that no document
  // refers to: left by a save or removal cut off half-way. Called once at start-up.
  void sweep_entries(const std::vector<std::string>& listed);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  // The accounts of the references in the id's document as it is on disk.
  std::vector<std::string> accounts_on_disk(std::string_view id) const;
  // Removes entries a document no longer names: at once, or after the commit of the change it is in.
  void forget_entries(const std::filesystem::path& document, std::vector<std::string> accounts,
                      util::store_file::Batch* change);

  std::filesystem::path folder_;
  util::Logger& log_;
  std::shared_ptr<platform::SecretBackend> secrets_;
  // Held through the write of index.json, so the file ends with the id last set.
  util::Guarded<std::optional<std::string>> active_;
  // Serializes document writes and removals: two writers of one file would share its temporary file.
  std::mutex documents_;
};

}  // namespace zephlin
