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
  // Every change is saved at once; one whose save fails leaves the list as the file holds it and
  // answers why.
  // Replaces the first strategy with the same id whole, in place, or appends; true when appended.
  util::Result<bool> upsert(Strategy strategy);
  util::Status replace_all(std::vector<Strategy> list);
  util::Result<std::size_t> remove_by_source(const std::string& subscription_id,
                                             const std::vector<std::string>& template_ids);
  util::Status clear();
  // Removes every strategy with the id; saves only when one was removed.
  util::Result<bool> delete_strategy(const std::string& id);
  // All or nothing: succeeds only when every stored strategy is named (first mention fixes its
  // place, unknown ids are ignored) and no two stored strategies share an id.
  util::Result<bool> reorder(const std::vector<std::string>& ids);
  // One locked read-modify-write of the whole list, saved once when `change` answers true; for
  // edits that touch several strategies together (a rename, a member pick).
  util::Result<bool> update_all(const std::function<bool(std::vector<Strategy>&)>& change);

  util::Status save();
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
