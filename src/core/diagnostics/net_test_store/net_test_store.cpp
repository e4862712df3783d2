/*
 * Keeps the latest test result per node in memory and mirrors it to one JSON file. The constructor
 * loads the file; put and put_many stamp the entries, replace them, prune to the limit and save,
 * all changes to the map being made under one lock. The stored value must stay a JSON object,
 * since lock, put and put_many take a typed reference to its map.
 */
#include "core/diagnostics/net_test_store/net_test_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "util/log.hpp"
#include "util/store_file.hpp"
#include "util/text/unicode.hpp"
#include "util/time_util.hpp"

namespace zephlin::net_test_store {
namespace {

util::Result<util::Json> parse_file(std::string_view text) {
  auto j = util::parse_json(text);
  if (!j.ok()) return util::err(j.error());
  // Refusing anything but an object here keeps get_ref<Map&> valid after a load.
  if (!j->is_object()) return util::err("net_tests.json 不是 JSON 对象");
  return std::move(j).value();
}

// Milliseconds since the epoch of an entry's "testedAt"; 0 when it has none that reads.
std::int64_t sort_time(const util::Json& v) {
  if (!v.is_object()) return 0;
  auto it = v.find("testedAt");
  if (it == v.end() || !it->is_string()) return 0;
  std::string t = it->get<std::string>();
  // A blank between date and time is taken like "T".
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  // Comparing instants rather than text ranks stamps with different UTC offsets correctly.
  auto p = time_util::parse_rfc3339(t);
  return p ? p->unix_ms() : 0;
}

void prune(Map& m) {
  if (m.size() <= kLimit) return;
  std::vector<std::pair<std::int64_t, const std::string*>> order;
  order.reserve(m.size());
  for (const auto& [k, v] : m) order.emplace_back(sort_time(v), &k);
  // Newest first. The sort is stable, so equal stamps keep key order: 600 entries put at once into
  // an empty store share one stamp, and the first 500 keys survive.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Holds copies of the keys, because the pointers in order dangle as soon as their entries are
  // erased.
  std::unordered_set<std::string> keep;
  for (std::size_t i = 0; i < kLimit; ++i) keep.insert(*order[i].second);
  std::erase_if(m, [&](const auto& e) { return !keep.contains(e.first); });
}

}  // namespace

std::string net_test_key(std::string_view type, std::string_view server, std::uint16_t port) {
  return std::string(type) + "|" + util::text::to_lower(server) + "|" + std::to_string(port);
}

NetTestStore::NetTestStore(std::filesystem::path data_dir, const util::Clock& clock, util::Logger& log)
    : path_(data_dir.empty() ? std::filesystem::path() : data_dir / kFileName), clock_(clock), log_(log) {
  if (path_.empty()) return;
  if (auto loaded = util::store_file::load<util::Json>(path_, parse_file, log_)) results_.set(std::move(*loaded));
}

Map NetTestStore::lock() {
  auto m = results_.lock();
  // The copy is made before the guard goes out of scope, so the caller's map is independent of
  // later writes.
  return m->get_ref<const Map&>();
}

void NetTestStore::put(const std::string& key, util::Json value) {
  // A value that is not an object gets no stamp, ranks as time 0 and is among the first to be
  // pruned.
  if (value.is_object()) value["testedAt"] = time_util::to_rfc3339_local(clock_.now());
  auto m = results_.lock();
  Map& map = m->get_ref<Map&>();
  map.insert_or_assign(key, std::move(value));
  prune(map);
  // Saved under the lock, so two saves never interleave and the file is always one state of the map.
  save(*m);
}

void NetTestStore::put_many(std::vector<std::pair<std::string, util::Json>> entries) {
  if (entries.empty()) return;
  const std::string stamp = time_util::to_rfc3339_local(clock_.now());
  auto m = results_.lock();
  Map& map = m->get_ref<Map&>();
  for (auto& [key, value] : entries) {
    if (value.is_object()) value["testedAt"] = stamp;
    map.insert_or_assign(key, std::move(value));
  }
  prune(map);
  save(*m);
}

void NetTestStore::save(const util::Json& map) {
  if (path_.empty()) return;
  // A failed write is only logged; the entries in memory stay as they are.
  if (auto w = util::store_file::write(path_, util::dump_pretty(map)); !w.ok())
    log_.warn("[net_tests] 保存 net_tests.json 失败: " + w.error());
}

void NetTestStore::clear() {
  results_.set(util::Json::object());
  if (path_.empty()) return;
  // With an error_code, remove does not throw when the file cannot be deleted.
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace zephlin::net_test_store
