/*
 * Keeps the strategies in an IdListStore and adds the few operations that need to know what a
 * strategy is. Simple calls are passed straight on, along with the optional batch. Edits of the
 * whole list go through change() as a lambda that answers whether the list is to be saved, and the
 * outcome is carried out in a captured flag.
 */
#include "core/strategies/strategy_store/strategy_store.hpp"

#include <map>

#include "core/state/record_lists/record_source.hpp"
#include "util/rec.hpp"

namespace zephlin {

StrategyStore::StrategyStore(const std::filesystem::path& data_dir, util::Logger& log)
    : strategies_(data_dir / "strategies.json", "strategies", &util::rec::read_text<std::vector<Strategy>>,
                  &util::rec::read_value<Strategy>,
                  [](const std::vector<Strategy>& l) { return util::dump_pretty(util::rec::write(l)); }, "strategies.json not saved: ", log) {}

std::vector<Strategy> StrategyStore::list() { return strategies_.list(); }

// The lock is a temporary that lasts until the end of the statement, so the size is read under it.
std::size_t StrategyStore::count() { return strategies_.lock()->size(); }

std::optional<Strategy> StrategyStore::get(const std::string& id) { return strategies_.get(id); }

util::Result<bool> StrategyStore::upsert(Strategy strategy, util::store_file::Batch* change) {
  return strategies_.upsert(std::move(strategy), change);
}

util::Status StrategyStore::replace_all(std::vector<Strategy> list, util::store_file::Batch* change) {
  return strategies_.replace_all(std::move(list), change);
}

util::Result<std::size_t> StrategyStore::remove_by_source(const std::string& subscription_id,
                                            const std::vector<std::string>& template_ids,
                                            util::store_file::Batch* change) {
  // The arguments are captured by reference, so the predicate must not be kept beyond this call.
  return strategies_.remove_if([&](const Strategy& s) { return from_source(s, subscription_id, template_ids); },
                               change);
}

util::Status StrategyStore::clear(util::store_file::Batch* change) { return strategies_.clear(change); }

util::Result<bool> StrategyStore::delete_strategy(const std::string& id, util::store_file::Batch* change) {
  auto removed = strategies_.remove(id, change);
  if (!removed.ok()) return util::err(removed.error());
  // More than one strategy may have carried the id; callers learn only whether there was one.
  return *removed > 0;
}

util::Result<bool> StrategyStore::reorder(const std::vector<std::string>& ids, util::store_file::Batch* change) {
  // Tells a refused order (false, nothing saved) from a failed save, which is answered as an
  // error.
  bool all = false;
  auto saved = strategies_.change([&](std::vector<Strategy>& l) {
    std::map<std::string, const Strategy*> by_id;
    // The pointers lead into l, so l must stay untouched until the copies in out are complete.
    for (const auto& s : l) by_id[s.id] = &s;  // of two with one id, the later stays
    std::vector<Strategy> out;
    out.reserve(l.size());
    for (const auto& id : ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      out.push_back(*it->second);
      // Dropping the entry makes a repeated id count once: with a, b, c stored, the ids c, a, c,
      // x, b give c, a, b.
      by_id.erase(it);
    }
    if (out.size() != l.size()) return false;
    l = std::move(out);
    // Assigns and returns at once: the flag for the caller, the answer for change().
    return all = true;
  }, change);
  if (!saved.ok()) return util::err(saved.error());
  return all;
}

util::Result<bool> StrategyStore::update_all(const std::function<bool(std::vector<Strategy>&)>& edit,
                                             util::store_file::Batch* change) {
  bool changed = false;
  // The answer of edit is kept as well as passed on, since saved alone does not tell whether
  // anything changed.
  auto saved = strategies_.change([&](std::vector<Strategy>& l) { return changed = edit(l); }, change);
  if (!saved.ok()) return util::err(saved.error());
  return changed;
}

util::Status StrategyStore::save(util::store_file::Batch* change) { return strategies_.save(change); }

void StrategyStore::reload() { strategies_.reload(); }

namespace strategy_store {
std::unique_ptr<StrategyStore> load(const std::filesystem::path& data_dir, util::Logger& log) {
  return std::make_unique<StrategyStore>(data_dir, log);
}
}  // namespace strategy_store

}  // namespace zephlin
