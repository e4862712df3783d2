#include "core/templates/profile_store/profile_store.hpp"

#include <system_error>

#include "util/file_name.hpp"
#include "util/log.hpp"
#include "util/record.hpp"
#include "util/store_file.hpp"
#include "util/record_define.hpp"

namespace zephlin {
namespace rec = util::rec;

const rec::Table<ProfileIndex>& record_table(const ProfileIndex*) {
  static const rec::Table<ProfileIndex> t{"ProfileIndex", {rec::optional("active", &ProfileIndex::active, true)}};
  return t;
}

const rec::Table<ProfileSnapshot>& record_table(const ProfileSnapshot*) {
  using P = ProfileSnapshot;
  static const rec::Table<P> t{"ProfileSnapshot",
                               {rec::defaulted("strategies", &P::strategies), rec::defaulted("ruleSets", &P::ruleSets),
                                rec::defaulted("rules", &P::rules), rec::defaulted("settings", &P::settings),
                                rec::optional("defaultPresetId", &P::defaultPresetId),
                                rec::defaulted("savedAt", &P::savedAt)}};
  return t;
}

namespace profile_store {

bool is_valid_profile_id(std::string_view id) {
  // No dots either: the file name is the id itself, so two ids never share a document.
  if (!util::is_safe_file_component(id)) return false;
  for (char c : id)
    if (c == '.') return false;
  return true;
}

}  // namespace profile_store

namespace {
std::optional<std::string> load_active(const std::filesystem::path& folder, util::Logger& log) {
  if (folder.empty()) return std::nullopt;
  auto index = util::store_file::load<ProfileIndex>(folder / profile_store::kIndexFile,
                                                    &util::rec::read_text<ProfileIndex>, log);
  if (!index) return std::nullopt;
  return index->active;
}
}  // namespace

ProfileStore::ProfileStore(const std::filesystem::path& data_dir, util::Logger& log)
    : folder_(data_dir.empty() ? std::filesystem::path() : data_dir / profile_store::kFolder),
      log_(log),
      active_("profiles", load_active(folder_, log)) {}

std::optional<std::string> ProfileStore::active_id() { return active_.copy(); }

util::Status ProfileStore::set_active(std::optional<std::string> id) {
  auto l = active_.lock();
  *l = std::move(id);
  if (folder_.empty()) return util::Status::success();
  return util::store_file::write(folder_ / profile_store::kIndexFile, util::dump_pretty(util::rec::write(ProfileIndex{*l})));
}

std::optional<std::filesystem::path> ProfileStore::profile_path(std::string_view id) const {
  if (folder_.empty() || !profile_store::is_valid_profile_id(id)) return std::nullopt;
  return folder_ / (std::string(id) + ".json");
}

std::optional<ProfileSnapshot> ProfileStore::load_profile(std::string_view id) {
  auto path = profile_path(id);
  if (!path) return std::nullopt;
  std::lock_guard<std::mutex> g(documents_);
  return util::store_file::load<ProfileSnapshot>(*path, &util::rec::read_text<ProfileSnapshot>, log_);
}

util::Status ProfileStore::save_profile(std::string_view id, const ProfileSnapshot& profile) {
  if (folder_.empty()) return util::Status::success();
  auto path = profile_path(id);
  if (!path) return util::err(profile_store::kUnsafeIdPrefix + std::string(id));
  std::lock_guard<std::mutex> g(documents_);
  return util::store_file::write(*path, util::dump_pretty(util::rec::write(profile)));
}

util::Status ProfileStore::delete_profile(std::string_view id) {
  auto path = profile_path(id);
  if (!path) return util::Status::success();  // such an id never had a document
  std::lock_guard<std::mutex> g(documents_);
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return util::err(ec.message());
  return util::Status::success();
}

}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::ProfileIndex);
ZEPHLIN_RECORD(zephlin::ProfileSnapshot);
