// Downloads of remote sets and the failure status.
#include "core/rulesets/ruleset_download/download.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "util/store_file.hpp"
#include "util/time_util.hpp"

namespace zephlin {

util::Result<std::pair<std::uint64_t, std::uint64_t>> RuleSetStore::update_remote(
    const std::string& id, platform::HttpClient& client, const ruleset_download::Route& route) {
  std::optional<RuleSetEntry> entry = get_rule_set(id);
  if (!entry) return util::err("规则集不存在");
  if (entry->type != "REMOTE") return util::err("本地规则集无需远程更新");
  if (!entry->url) return util::err("规则集缺少 URL");

  // A "proxy" set goes through the local mixed inbound while it is there; otherwise directly.
  ruleset_download::Route used = route;
  if (entry->channel != "proxy") used.local_proxy_port.reset();

  // An id that cannot name a file fails before anything is fetched.
  std::optional<std::filesystem::path> path;
  if (!data_dir_.empty()) {
    auto p = cache_file_path(*entry);
    if (!p) return std::move(p).take_error();
    path = std::move(*p);
  }

  auto body = ruleset_download::fetch(client, *entry->url, used);
  if (!body) return std::move(body).take_error();
  const std::uint64_t count = ruleset_download::count_entries(*body);
  const std::uint64_t size = body->size();

  if (path) {
    // Written beside and renamed: the kernel never reads a half-written set, and a failure keeps the
    // last good file.
    auto written = util::store_file::write(*path, *body);
    if (!written.ok()) return util::err(written.error());
    drop_simulation_copy(id);
  }
  {
    auto l = rule_sets_.lock();
    if (auto it = l->find(id); it != l->end()) {
      RuleSetEntry& e = it->second;
      e.cacheSize = size;
      e.entries = count;
      e.cached = true;
      e.updatedAt = now_stamp();
      e.lastStatus = "ok";
    }
  }
  if (auto s = save_reported(); !s.ok()) return util::err(s.error());
  return std::make_pair(count, size);
}

void RuleSetStore::drop_simulation_copy(const std::string& id) {
  auto name = ruleset_store::id_file_name(id, ".sim.json");
  if (!name || data_dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(rulesets_dir() / *name, ec);
}

util::Status RuleSetStore::set_status(const std::string& id, const std::string& text) {
  {
    auto l = rule_sets_.lock();
    auto it = l->find(id);
    if (it == l->end()) return util::Status::success();
    it->second.lastStatus = text;
    it->second.updatedAt = now_stamp();
  }
  return save_reported();
}

}  // namespace zephlin
