/*
 * Looks through the rule-set folder of a data directory and answers its state, the names in it
 * and, for the text sets found there, a file the kernel can load or a warning. The overload for
 * ConfigInputs works out the catalog and calls the other, which lists the folder once and goes by
 * that listing. Sets present as "<id>.txt" pass through prepare, which may write a converted file
 * beside them. A set that fails leaves its warning in the result and the others go on.
 */
#include "control/rule_set_folder/rule_set_folder.hpp"

#include <filesystem>
#include <iterator>
#include <system_error>

#include "config/routing.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/rulesets/ruleset_store/text_convert.hpp"
#include "util/file_name.hpp"
#include "util/store_file.hpp"
#include "util/text/utf8.hpp"
#include "platform/os_calls.hpp"

namespace zephlin::rule_set_folder {
namespace {
namespace fs = std::filesystem;
using Folder = config::RuleSetFolder;

// The size is compared first, so a file of another length is not read at all. An error counts as
// different, a missing file included, which makes prepare write it.
bool same_content(const fs::path& p, const std::string& text) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec || size != text.size()) return false;
  const auto have = platform::read_file(p, nullptr);
  return have.ok() && *have == text;
}

std::string path_text(const fs::path& p) { return util::text::utf8_lossy(p.string()); }

// One text set: kept when it holds a compiled set, else converted beside it.
Folder::Prepared prepare(const fs::path& folder, const RuleSetEntry& e) {
  // The values returned are format, path and warning: either the first two are filled or only the
  // warning is.
  const fs::path text_file = folder / (e.id + ".txt");
  auto file = platform::read_file(text_file, nullptr);
  const bool read = file.ok();
  const std::string bytes = read ? std::move(*file) : std::string();
  // A file starting with the bytes SRS is taken as compiled and handed over under its .txt path.
  // This comes before the UTF-8 check, which binary content could fail.
  if (read && bytes.size() >= 3 && bytes.compare(0, 3, "SRS") == 0) return {"binary", path_text(text_file), ""};
  if (!read || !util::text::is_valid_utf8(bytes)) return {"", "", config::effective::text_set_unreadable(e.name)};
  const std::string converted = ruleset_store::convert_text_ruleset(bytes);
  // The kernel loads every local set while it checks the configuration: one it refuses would
  // refuse the whole document.
  if (auto loadable = config::effective::converted_loadable(converted); !loadable.ok())
    return {"", "", "规则集「" + e.name + "」内核无法加载（" + loadable.error() + "），已按空规则集生成"};
  const fs::path source_file = folder / (e.id + ".source.json");
  // A converted file that already holds this text stays: rewriting it would only cost a flush.
  if (same_content(source_file, converted)) return {"source", path_text(source_file), ""};
  if (auto w = util::store_file::write(source_file, converted); !w.ok())
    return {"", "", "规则集「" + e.name + "」的转换文件写入失败（" + w.error() + "），已按空规则集生成"};
  return {"source", path_text(source_file), ""};
}

}  // namespace

Folder read_rule_set_folder(const std::string& data_dir, const std::vector<RuleSetEntry>& catalog) {
  Folder out;
  if (data_dir.empty()) return out;
  const fs::path folder = fs::path(data_dir) / ruleset_store::RULESETS_DIR;
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  // A missing folder can set ec too, so not_found is tested first; after the ec test it could be
  // answered as unreadable.
  if (st.type() == fs::file_type::not_found) return out;
  if (ec || !fs::exists(st)) {
    out.state = ec ? Folder::State::unreadable : Folder::State::absent;
    return out;
  }
  // One listing of the folder spares a look per set.
  fs::directory_iterator it(folder, ec);
  if (ec) {
    out.state = Folder::State::unreadable;
    return out;
  }
  out.state = Folder::State::there;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps one entry that can't be looked at from ending the loop through
    // ec; such an entry is left out of the names.
    std::error_code e2;
    if (it->exists(e2)) out.names.insert(util::text::utf8_lossy(it->path().filename().string()));
  }
  if (out.names.count("geosite-cn.srs")) {
    auto mtime = fs::last_write_time(folder / "geosite-cn.srs", ec);
    if (!ec)
      out.geosite_modified =
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(mtime));
  }
  for (const RuleSetEntry& e : catalog) {
    if (e.type != "LOCAL" && e.type != "REMOTE") continue;
    if (e.builtin && (e.id == "builtin_geosite_cn" || e.id == "builtin_geoip_cn")) continue;
    // The id becomes part of a path in prepare, so it must be usable as a file name. When the
    // catalog holds an id twice, the first entry is prepared and the later one skipped.
    if (!util::is_safe_file_component(e.id) || !out.names.count(e.id + ".txt") || out.text_sets.count(e.id)) continue;
    out.text_sets.emplace(e.id, prepare(folder, e));
  }
  return out;
}

Folder read_rule_set_folder(const config::ConfigInputs& in) {
  const std::optional<std::string> template_id =
      in.active_template ? std::optional<std::string>(in.active_template->id) : std::nullopt;
  const auto catalog = config::effective::rule_set_catalog(in.rule_sets, in.user_rules, in.strategies, template_id);
  return read_rule_set_folder(in.data_dir, catalog.entries);
}

}  // namespace zephlin::rule_set_folder
