/*
 * Holds the template list in memory behind one lock and mirrors it to a single file in the data
 * directory. Lookups hand out copies of the records; a change edits the list under the lock,
 * releases it, then has save write the whole list. Activating and deactivating return a failed
 * write to the caller, while remove and upsert only log it. With an empty data directory nothing
 * is read or written.
 */
#include "core/template_store/template_store.hpp"

#include <algorithm>

#include "util/file_name.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"

namespace zephlin {
namespace {

std::vector<TemplateRecord> load_records(const std::filesystem::path& path, util::Logger& log) {
  if (path.empty()) return {};
  auto parsed = util::store_file::load<std::vector<TemplateRecord>>(
      path,
      [](std::string_view text) -> util::Result<std::vector<TemplateRecord>> {
        auto r = template_store::read_record_list_text(text);
        if (!r.ok()) return r;
        // One id that cannot name a file refuses the whole list, not just its record.
        for (const auto& t : *r)
          if (!util::is_safe_file_component(t.id)) return util::err("template id `" + t.id + "` cannot name a file");
        return r;
      },
      log);
  if (!parsed) return {};
  return std::move(*parsed);
}

}  // namespace

// path_ must be initialised before records_, which is loaded from it.
TemplateStore::TemplateStore(const std::filesystem::path& data_dir, util::Logger& log)
    : path_(data_dir.empty() ? std::filesystem::path() : data_dir / template_store::kFileName),
      log_(log),
      records_("templates", load_records(path_, log)) {}

std::vector<TemplateRecord> TemplateStore::list() { return records_.copy(); }

std::optional<TemplateRecord> TemplateStore::get(std::string_view id) {
  auto l = records_.lock();
  for (const auto& t : *l)
    if (t.id == id) return t;
  return std::nullopt;
}

std::optional<TemplateRecord> TemplateStore::get_active() {
  auto l = records_.lock();
  for (const auto& t : *l)
    if (t.active) return t;
  return std::nullopt;
}

util::Status TemplateStore::activate(std::string_view id) {
  {
    auto l = records_.lock();
    bool found = false;
    for (const auto& t : *l) found = found || t.id == id;
    // An unknown id must not leave the program without its active template.
    if (!found) return util::err(template_store::kNotFound);
    // Sets and clears in one pass: with a active, activating b clears a and marks b under the same
    // lock, so no reader sees both or neither.
    for (auto& t : *l) t.active = t.id == id;
  }
  return save();
}

util::Status TemplateStore::deactivate_all() {
  {
    auto l = records_.lock();
    for (auto& t : *l) t.active = false;
  }
  return save();
}

bool TemplateStore::remove(std::string_view id) {
  bool removed = false;
  {
    auto l = records_.lock();
    auto before = l->size();
    std::erase_if(*l, [&](const TemplateRecord& t) { return t.id == id; });
    removed = l->size() < before;
  }
  if (removed) save_or_warn();
  return removed;
}

util::Status TemplateStore::upsert(TemplateRecord record) {
  if (!util::is_safe_file_component(record.id)) return util::err(template_store::kUnsafeIdPrefix + record.id);
  {
    auto l = records_.lock();
    auto it = std::find_if(l->begin(), l->end(), [&](const TemplateRecord& t) { return t.id == record.id; });
    // A known id is replaced where it stands, so the list keeps its order; a new one goes to the
    // end.
    if (it != l->end()) *it = std::move(record);
    else l->push_back(std::move(record));
  }
  save_or_warn();
  return util::Status::success();
}

util::Status TemplateStore::save() {
  // A store kept in memory reports success here, so its callers need no case of their own.
  if (path_.empty()) return util::Status::success();
  // Held through the write so that two saves never interleave and the file ends with the newest list.
  auto l = records_.lock();
  return util::store_file::write(path_, template_store::record_list_to_text(*l));
}

void TemplateStore::save_or_warn() {
  if (auto s = save(); !s.ok()) log_.warn(std::string(template_store::kFileName) + ": " + s.error());
}

}  // namespace zephlin
