#pragma once
// The user's strategies in list order, mirrored in strategies.json after every change.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/state/record_lists/id_list_store.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "util/result.hpp"

namespace zephlin::util {
class Logger;
}

namespace zephlin {

class StrategyStore {
 public:
  // Loads strategies.json from data_dir; never fails. A file that cannot be read or parsed is moved
  // aside and the store starts empty.
  StrategyStore(const std::filesystem::path& data_dir, util::Logger& log);

  std::vector<Strategy> list();
  std::size_t count();
  std::optional<Strategy> get(const std::string& id);
  // Every change is saved at once (as part of `change` when handed one); one whose save fails leaves
  // the list as it was before it and answers why.
  // Replaces the first strategy with the same id whole, in place, or appends; true when appended.
  util::Result<bool> upsert(Strategy strategy, util::store_file::Batch* change = nullptr);
  util::Status replace_all(std::vector<Strategy> list, util::store_file::Batch* change = nullptr);
  util::Result<std::size_t> remove_by_source(const std::string& subscription_id,
                                             const std::vector<std::string>& template_ids,
                                             util::store_file::Batch* change = nullptr);
  util::Status clear(util::store_file::Batch* change = nullptr);
  // Removes every strategy with the id; saves only when one was removed.
  util::Result<bool> delete_strategy(const std::string& id, util::store_file::Batch* change = nullptr);
  // All or nothing: succeeds only when every stored strategy is named (first mention fixes its
  // place, unknown ids are ignored) and no two stored strategies share an id.
  util::Result<bool> reorder(const std::vector<std::string>& ids, util::store_file::Batch* change = nullptr);
  // One locked read-modify-write of the whole list, saved once when `edit` answers true; for
  // edits that touch several strategies together (a rename, a member pick).
  util::Result<bool> update_all(const std::function<bool(std::vector<Strategy>&)>& edit, util::store_file::Batch* change = nullptr);

  util::Status save(util::store_file::Batch* change = nullptr);
  // Reads strategies.json again: for a change across stores whose files did not take their place.
  void reload();

  const std::filesystem::path& path() const { return strategies_.path(); }

 private:
  IdListStore<Strategy> strategies_;
};

namespace strategy_store {
std::unique_ptr<StrategyStore> load(const std::filesystem::path& data_dir, util::Logger& log);
}

}  // namespace zephlin
