/*
 * Puts the rule sets compiled into the program on disk and converts rule-set addresses. One table
 * joins each id to its file name and embedded bytes: installing walks it, restoring looks up one
 * id, and both write through the same helper. Installing leaves what is already there, while
 * restoring overwrites it.
 */
#include "core/rulesets/builtin_rulesets/builtin_rulesets.hpp"

#include <system_error>

#include "util/store_file.hpp"

namespace zephlin::builtin_rulesets {
namespace embedded {
extern const std::uint8_t geosite_cn[];
extern const std::size_t geosite_cn_size;
extern const std::uint8_t geoip_cn[];
extern const std::size_t geoip_cn_size;
}  // namespace embedded

namespace {

util::Status write_bytes(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  // Through a temporary beside it: the kernel never reads a half-written set.
  return util::store_file::write(target, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

const std::vector<BuiltinRuleSetFile>& builtin_ruleset_files() {
  // Built on the first call and kept until exit, so pointers from find_builtin_ruleset stay valid.
  // The spans refer to the embedded arrays without copying them.
  static const std::vector<BuiltinRuleSetFile> table = {
      {"builtin_geosite_cn", "GeoSite-CN", "geosite-cn.srs", {embedded::geosite_cn, embedded::geosite_cn_size}},
      {"builtin_geoip_cn", "GeoIP-CN", "geoip-cn.srs", {embedded::geoip_cn, embedded::geoip_cn_size}},
  };
  return table;
}

const BuiltinRuleSetFile* find_builtin_ruleset(std::string_view id) {
  for (const auto& f : builtin_ruleset_files())
    if (id == f.id) return &f;
  return nullptr;
}

util::Status install_builtin_rulesets(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return util::Status::success();
  const auto folder = data_dir / "rulesets";
  util::Status first = util::Status::success();
  for (const auto& f : builtin_ruleset_files()) {
    const auto target = folder / f.file_name;
    // symlink_status does not follow links, so a link whose target is gone still counts as present
    // and is left alone.
    std::error_code ec;
    (void)std::filesystem::symlink_status(target, ec);  // only whether anything is there
    if (!ec) continue;
    // All files share this folder, so failing to make it ends the loop, whereas a failed write is
    // remembered and the next file still gets its turn.
    if (auto made = util::store_file::make_private_folder(folder); !made.ok()) return util::err(folder.string() + ": " + made.error());
    if (auto w = write_bytes(target, f.bytes); !w.ok() && first.ok()) first = util::err(std::string(f.file_name) + ": " + w.error());
  }
  return first;
}

bool restore_builtin_ruleset(std::string_view id, const std::filesystem::path& data_dir) {
  const auto* f = find_builtin_ruleset(id);
  if (!f) return false;
  const auto target = data_dir / "rulesets" / f->file_name;
  if (!util::store_file::make_private_folder(target.parent_path()).ok()) return false;
  return write_bytes(target, f->bytes).ok();
}

}  // namespace zephlin::builtin_rulesets

namespace zephlin::builtin_rulesets {

// "meta-rules-dat@meta/geo/cn.mrs" becomes "meta-rules-dat@sing/geo/cn.srs". Only a final ".mrs"
// is changed, so an address ending in ".mrs?x=1" keeps it.
std::string to_singbox_ruleset_url(std::string url) {
  auto replace_all = [&](std::string_view from, std::string_view to) {
    for (std::size_t at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size()))
      url.replace(at, from.size(), to);
  };
  replace_all("meta-rules-dat@meta", "meta-rules-dat@sing");
  replace_all("meta-rules-dat/meta/", "meta-rules-dat/sing/");
  if (url.size() >= 4 && url.compare(url.size() - 4, 4, ".mrs") == 0) url.replace(url.size() - 4, 4, ".srs");
  return url;
}

}  // namespace zephlin::builtin_rulesets
