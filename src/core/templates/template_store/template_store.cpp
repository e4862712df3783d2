#include "core/templates/template_store/template_store.hpp"

#include "util/file_name.hpp"
#include "util/rec.hpp"

namespace zephlin {
namespace {

util::Status safe_id(const TemplateRecord& t) {
  if (!util::is_safe_file_component(t.id)) return util::err("template id `" + t.id + "` cannot name a file");
  return util::Status::success();
}

util::Result<std::vector<TemplateRecord>> read_records(std::string_view text) {
  auto r = util::rec::read_text<std::vector<TemplateRecord>>(text);
  if (!r.ok()) return r;
  for (const auto& t : *r)
    if (auto st = safe_id(t); !st.ok()) return st.take_error();
  return r;
}

util::Result<TemplateRecord> read_one(const util::Json& value) {
  auto r = util::rec::read_value<TemplateRecord>(value);
  if (r.ok())
    if (auto st = safe_id(*r); !st.ok()) return st.take_error();
  return r;
}

}  // namespace

TemplateStore::TemplateStore(const std::filesystem::path& data_dir, util::Logger& log)
    : records_(data_dir.empty() ? std::filesystem::path() : data_dir / template_store::kFileName, "templates",
               read_records, read_one,
               [](const std::vector<TemplateRecord>& l) { return util::dump_pretty(util::rec::write(l)); }, std::string(template_store::kFileName) + ": ",
               log) {}

std::vector<TemplateRecord> TemplateStore::list() { return records_.list(); }

std::optional<TemplateRecord> TemplateStore::get(std::string_view id) { return records_.get(id); }

std::optional<TemplateRecord> TemplateStore::get_active() {
  return records_.find_first([](const TemplateRecord& t) { return t.active; });
}

util::Status TemplateStore::activate(std::string_view id) {
  {
    auto l = records_.lock();
    bool found = false;
    for (const auto& t : *l) found = found || t.id == id;
    // An unknown id must not leave the program without its active template.
    if (!found) return util::err(template_store::kNotFound);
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

bool TemplateStore::remove(std::string_view id) { return records_.remove(id) > 0; }

util::Status TemplateStore::upsert(TemplateRecord record) {
  if (!util::is_safe_file_component(record.id)) return util::err(template_store::kUnsafeIdPrefix + record.id);
  records_.upsert(std::move(record));
  return util::Status::success();
}

util::Status TemplateStore::replace_all(std::vector<TemplateRecord> records) {
  for (const auto& t : records)
    if (!util::is_safe_file_component(t.id)) return util::err(template_store::kUnsafeIdPrefix + t.id);
  return records_.replace_all(std::move(records));
}

util::Status TemplateStore::save() { return records_.save(); }

}  // namespace zephlin
