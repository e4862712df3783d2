#pragma once
// The imported routing templates, in first-insertion order, kept in templates.json.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/common/id_list_store.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "util/result.hpp"

namespace zephlin::util {
class Logger;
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
  TemplateStore(const std::filesystem::path& data_dir, util::Logger& log);

  std::vector<TemplateRecord> list();
  // The first record with this id.
  std::optional<TemplateRecord> get(std::string_view id);
  // The first record whose active flag is set.
  std::optional<TemplateRecord> get_active();

  // Marks exactly the records with this id active and saves; an unknown id changes nothing and
  // answers "模板不存在".
  util::Status activate(std::string_view id);
  // Clears every flag and saves, also when the list is empty.
  util::Status deactivate_all();
  // Removes every record with this id; true when any was removed (saved then).
  bool remove(std::string_view id);
  // Replaces the first record with the same id in place, else appends; saves. Refuses, changing
  // nothing, an id that cannot name a file (template ids become parts of rule-set file names).
  // A failed save is logged; the change stays in memory.
  util::Status upsert(TemplateRecord record);
  // Puts the list in place as given and saves; refuses, changing nothing, when an id cannot name a
  // file.
  util::Status replace_all(std::vector<TemplateRecord> records);

  util::Status save();

  const std::filesystem::path& path() const { return records_.path(); }

 private:
  IdListStore<TemplateRecord> records_;
};

}  // namespace zephlin
