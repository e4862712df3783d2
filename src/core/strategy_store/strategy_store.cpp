/*
 * Holds the strategies in memory behind a lock and writes the whole list to strategies.json after
 * a change. Each changing method edits inside an inner scope, lets the lock go, and then calls
 * save_logged, which locks again through save. A failed write is only logged there: the change
 * stays in memory and the method answers as usual.
 */
#include "core/strategy_store/strategy_store.hpp"

#include <algorithm>
#include <map>

#include "util/log.hpp"
#include "util/store_file.hpp"

namespace zephlin {

StrategyStore::StrategyStore(const std::filesystem::path& data_dir, util::Logger& log)
    : path_(data_dir / "strategies.json"), log_(log) {
  auto loaded = util::store_file::load<std::vector<Strategy>>(path_, strategy_store::read_strategies_text, log_);
  // Without a loaded list the store stays empty.
  if (loaded) strategies_.set(std::move(*loaded));
}

std::vector<Strategy> StrategyStore::list() { return strategies_.copy(); }

std::optional<Strategy> StrategyStore::get(const std::string& id) {
  auto l = strategies_.lock();
  for (const auto& s : *l)
    if (s.id == id) return s;
  return std::nullopt;
}

bool StrategyStore::upsert(Strategy strategy) {
  bool appended = true;
  {
    auto l = strategies_.lock();
    for (auto& s : *l) {
      // Ids are compared as plain text, so an empty id matches a stored empty one.
      if (s.id == strategy.id) {
        s = std::move(strategy);
        appended = false;
        break;
      }
    }
    if (appended) l->push_back(std::move(strategy));
  }
  // save takes the lock itself, so the edit's lock must have ended by here.
  save_logged();
  return appended;
}

std::size_t StrategyStore::replace_all(std::vector<Strategy> list) {
  std::size_t n;
  {
    auto l = strategies_.lock();
    *l = std::move(list);
    // Counted under the lock, before another thread can alter the list.
    n = l->size();
  }
  save_logged();
  return n;
}

std::size_t StrategyStore::remove_by_source(const std::string& subscription_id,
                                            const std::vector<std::string>& template_ids) {
  std::size_t removed;
  {
    auto l = strategies_.lock();
    // Either origin is enough: a strategy goes if its subscription matches or its template is
    // listed, and one with neither stays.
    removed = std::erase_if(*l, [&](const Strategy& s) {
      if (s.sourceSubscriptionId && *s.sourceSubscriptionId == subscription_id) return true;
      return s.sourceTemplateId &&
             std::find(template_ids.begin(), template_ids.end(), *s.sourceTemplateId) != template_ids.end();
    });
  }
  if (removed > 0) save_logged();
  return removed;
}

void StrategyStore::clear() {
  // The temporary lock ends with this statement, which leaves it free for the save.
  strategies_.lock()->clear();
  save_logged();
}

bool StrategyStore::delete_strategy(const std::string& id) {
  std::size_t removed;
  {
    auto l = strategies_.lock();
    removed = std::erase_if(*l, [&](const Strategy& s) { return s.id == id; });
  }
  // Nothing matched, so the file is not rewritten.
  if (removed == 0) return false;
  save_logged();
  return true;
}

bool StrategyStore::reorder(const std::vector<std::string>& ids) {
  {
    auto l = strategies_.lock();
    std::map<std::string, const Strategy*> by_id;
    for (const auto& s : *l) by_id[s.id] = &s;  // of two with one id, the later stays
    std::vector<Strategy> out;
    out.reserve(l->size());
    for (const auto& id : ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      out.push_back(*it->second);
      // A repeated id finds nothing the second time: with a and b stored, b, b, a gives b, a.
      by_id.erase(it);
    }
    // Leaves before the list is touched or saved. Two strategies sharing an id always end here, as
    // the map holds fewer entries than the list.
    if (out.size() != l->size()) return false;
    *l = std::move(out);
  }
  save_logged();
  return true;
}

util::Status StrategyStore::save() {
  // Held through the write so two saves never share the temporary file.
  auto l = strategies_.lock();
  return util::store_file::write(path_, strategy_store::strategies_to_pretty(*l));
}

void StrategyStore::save_logged() {
  auto s = save();
  if (!s.ok()) log_.warn("strategies.json not saved: " + s.error());
}

namespace strategy_store {
std::unique_ptr<StrategyStore> load(const std::filesystem::path& data_dir, util::Logger& log) {
  return std::make_unique<StrategyStore>(data_dir, log);
}
}  // namespace strategy_store

}  // namespace zephlin
