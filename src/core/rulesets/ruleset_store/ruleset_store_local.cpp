// Local set texts, the content shown for a set, rule counts of files and built-in restores.
#include <nlohmann/json.hpp>

#include <cstring>
#include <system_error>

#include "core/rulesets/builtin_rulesets/builtin_rulesets.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry_record.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/rulesets/ruleset_store/text_convert.hpp"
#include "util/store_file.hpp"
#include "util/record_define.hpp"
#include "util/time_util.hpp"

namespace zephlin {
namespace fs = std::filesystem;

// Both files are written in turn under content_mutex_, and the entry changes only after both
// writes succeed, so a failed write returns its error with the old count, size and stamp still in
// the entry. With an empty data_dir_ no file is written, yet the entry is still updated and saved.
util::Result<std::uint64_t> RuleSetStore::write_local_content(const std::string& id, const std::string& content) {
  // Only a stored set gets files, and only under a name that stays inside the folder.
  auto txt = ruleset_store::id_file_name(id, ".txt");
  if (!txt) return std::move(txt).take_error();
  if (!get_rule_set(id)) return util::err("规则集不存在");
  {
    std::lock_guard<std::mutex> turn(content_mutex_);
    if (!data_dir_.empty()) {
      const fs::path folder = rulesets_dir();
      auto written = util::store_file::write(folder / *txt, content);
      if (!written.ok()) return util::err(written.error());
      // The id has already passed id_file_name for the .txt name, so it is joined to this suffix
      // without a second check.
      written = util::store_file::write(folder / (id + ".source.json"), ruleset_store::convert_text_ruleset(content));
      if (!written.ok()) return util::err(written.error());
      // The .sim.json file of this id predates the new text and has to go with it.
      drop_simulation_copy(id);
    }
  }
  // Comment lines count here: "# a", a blank line and "DOMAIN,b" give 2, where count_rule_lines
  // would give 1.
  const std::uint64_t count = ruleset_store::count_non_blank_lines(content);
  {
    auto l = rule_sets_.lock();
    // The set is looked up again because rule_sets_ was not held during the file writes. A set
    // removed meanwhile is skipped, not created anew.
    if (auto it = l->find(id); it != l->end()) {
      it->second.entries = count;
      it->second.cached = true;
      it->second.cacheSize = content.size();
      it->second.updatedAt = now_stamp();
    }
  }
  if (auto s = save_reported(); !s.ok()) return util::err(s.error());
  return count;
}

// The lock is held through the file read because e refers into the map. Nothing comes back for an
// unknown id, or for a local set whose text cannot be read.
std::optional<std::string> RuleSetStore::get_rule_set_content(const std::string& id) {
  auto l = rule_sets_.lock();
  auto it = l->find(id);
  if (it == l->end()) return std::nullopt;
  const RuleSetEntry& e = it->second;
  const std::string url = e.url.value_or("");
  if (e.builtin) return "# " + e.name + "（内置规则集，二进制格式，不可编辑）\n# 来源 " + url + "\n";
  auto read_cache = [&]() -> std::optional<std::string> {
    if (data_dir_.empty()) return std::nullopt;
    auto name = ruleset_store::id_file_name(e.id, ".txt");
    if (!name) return std::nullopt;
    auto r = util::store_file::read(rulesets_dir() / *name);
    if (r.status != util::store_file::ReadStatus::ok) return std::nullopt;
    return std::move(r.text);
  };
  if (e.type == "LOCAL") {
    // Without a data folder a known local set shows empty text, which callers can tell from the
    // nullopt of an unknown id.
    if (data_dir_.empty()) return std::string();
    return read_cache();
  }
  // A remote set without a readable .txt shows a short note with its name and URL instead of
  // failing.
  if (auto text = read_cache()) return text;
  return "# " + e.name + "\n# 从 " + url + " 拉取\n";
}

// True means the file was restored, even when the store holds no entry for the id. An unknown id,
// an empty data_dir_, a failed restore or a refused put_rule_set gives false.
bool RuleSetStore::restore_builtin(const std::string& id) {
  const builtin_rulesets::BuiltinRuleSetFile* file = builtin_rulesets::find_builtin_ruleset(id);
  if (!file || data_dir_.empty()) return false;
  if (!builtin_rulesets::restore_builtin_ruleset(id, data_dir_)) return false;
  drop_simulation_copy(id);
  if (auto entry = get_rule_set(id)) {
    entry->cacheSize = file->bytes.size();
    entry->cached = true;
    // The update stamp and the last status described the replaced file, so both are cleared.
    entry->updatedAt.reset();
    entry->lastStatus.reset();
    if (!put_rule_set(std::move(*entry)).ok()) return false;
  }
  return true;
}

namespace ruleset_store {

const util::rec::Table<SrsCount>& record_table(const SrsCount*) {
  using R = SrsCount;
  namespace rec = util::rec;
  static const rec::Table<R> t{"SrsCount", {rec::optional("count", &R::count), rec::optional("error", &R::error),
                                            rec::required("ok", &R::ok)}};
  return t;
}

SrsCount count_srs_entries(const fs::path& data_dir, std::string_view path_text) {
  auto fail = [](std::string message) { return SrsCount{std::nullopt, std::move(message), false}; };
  // A colon anywhere also marks the path as absolute, so "C:/x" is not appended to the data
  // folder. Both kinds go through the same folder check below.
  const bool absolute = path_text.starts_with("/") || path_text.find(':') != std::string_view::npos;
  const fs::path given = absolute ? fs::path(std::string(path_text)) : data_dir / std::string(path_text);
  // The front end names files in the data folder; nothing outside it is read, through links neither.
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(data_dir, ec);
  // weakly_canonical resolves links and ".." but accepts a missing tail, so an absent file gets as
  // far as the ENOENT answer.
  const fs::path target = fs::weakly_canonical(given, ec);
  if (ec || data_dir.empty()) return fail("只能读取数据目录内的规则集文件");
  // The paths are compared component by component: with root /data/app, the target /data/app2/x
  // differs at "app2" and is refused, though it shares the root's text as a prefix.
  auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (r != root.end()) return fail("只能读取数据目录内的规则集文件");
  if (fs::is_directory(target, ec)) return fail(std::strerror(EISDIR));
  auto read = util::store_file::read(target);
  if (read.status == util::store_file::ReadStatus::missing) return fail(std::strerror(ENOENT));
  if (read.status != util::store_file::ReadStatus::ok) return fail(read.error);
  std::uint64_t count;
  // Text that parses as JSON is counted by its rules arrays, anything else by its lines.
  auto parsed = util::parse_json(read.text);
  if (parsed.ok()) count = ruleset_store::count_rules_in_json(*parsed);
  else count = ruleset_store::count_rule_lines(read.text);
  return SrsCount{count, std::nullopt, true};
}

}  // namespace ruleset_store
}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::ruleset_store::SrsCount);
