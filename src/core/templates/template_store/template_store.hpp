#pragma once
// The imported routing templates, in first-insertion order, kept in templates.json.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/record_lists/id_list_store.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "util/result.hpp"

namespace zephlin::util {
class Logger;
}
namespace zephlin::platform {
class SecretBackend;
}

namespace zephlin {

namespace template_store {
inline constexpr const char* kFileName = "templates.json";
inline constexpr const char* kNotFound = "模板不存在";
inline constexpr const char* kUnsafeIdPrefix = "模板 ID 不能用作文件名: ";
}  // namespace template_store

class TemplateStore {
 public:
  // Reads templates.json of data_dir; never fails. A file that cannot be read, or that holds one
  // unreadable record or an id that cannot name a file, is moved aside and the store starts empty.
  // An empty data_dir gives a store that is never written.
  // With secrets, a url with a login or a query (template_secrets.hpp) lives in the credential store
  // and the file holds its reference; the store hands out records with the urls themselves. A file
  // from before, with such urls in the clear, is moved over at once. Without secrets, urls are
  // stored as they are.
  TemplateStore(const std::filesystem::path& data_dir, util::Logger& log,
                std::shared_ptr<platform::SecretBackend> secrets = nullptr);

  std::vector<TemplateRecord> list();
  // The first record with this id.
  std::optional<TemplateRecord> get(std::string_view id);
  // The first record whose active flag is set.
  std::optional<TemplateRecord> get_active();

  // Marks exactly the records with this id active and saves; an unknown id changes nothing and
  // answers "模板不存在".
  util::Status activate(std::string_view id, util::store_file::Batch* change = nullptr);
  // Clears every flag and saves, also when the list is empty.
  util::Status deactivate_all(util::store_file::Batch* change = nullptr);
  // Every change is saved at once (as part of `change` when handed one); one whose save fails leaves
  // the list as it was before it and answers why.
  // Removes every record with this id; true when any was removed (saved then).
  util::Result<bool> remove(std::string_view id, util::store_file::Batch* change = nullptr);
  // Replaces the first record with the same id in place, else appends; saves. Refuses, changing
  // nothing, an id that cannot name a file (template ids become parts of rule-set file names) and a
  // url the credential store could never hold.
  util::Status upsert(TemplateRecord record, util::store_file::Batch* change = nullptr);
  // Puts the list in place as given and saves; refuses, changing nothing, when an id cannot name a
  // file or a url could never be stored.
  util::Status replace_all(std::vector<TemplateRecord> records, util::store_file::Batch* change = nullptr);

  // Urls first, the file with their references next, the entries no record names any more last
  // (after the commit of `change` when it is part of one).
  util::Status save(util::store_file::Batch* change = nullptr);
  // Reads templates.json again: for a change across stores whose files did not take their place.
  void reload();

  // At start-up, with every account the credential store listed: removes the template entries that
  // neither the list nor a copy of templates.json set aside names (a kill between an entry and the
  // file leaves them).
  void sweep_entries(const std::vector<std::string>& listed);

  const std::filesystem::path& path() const { return records_.path(); }

 private:
  // Resolves the url references of the list as read, and moves urls a file from before holds in the clear.
  void resolve_loaded();
  // Refuses a record holding a url beyond what the credential store takes.
  util::Status storable(const TemplateRecord& record) const;
  util::Status save_locked(const std::vector<TemplateRecord>& list, util::store_file::Batch* change = nullptr);
  void save_logged_locked(const std::vector<TemplateRecord>& list);
  // Saves a change just made to list; when the save fails, list is put back as before.
  util::Status saved_or_taken_back(std::vector<TemplateRecord>& list, std::vector<TemplateRecord> before,
                                   util::store_file::Batch* change);
  // The stored entries that went out of use, once the file without them stands.
  void forget(std::vector<std::string> gone, util::store_file::Batch* change);

  std::shared_ptr<platform::SecretBackend> secrets_;
  util::Logger& log_;
  IdListStore<TemplateRecord> records_;
  // The url entries the file names (account → url), kept under the records' lock.
  std::map<std::string, std::string> stored_;
};

}  // namespace zephlin
