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
  std::optional<Strategy> get(const std::string& id);
  // Replaces the first strategy with the same id whole, in place, or appends; true when appended.
  bool upsert(Strategy strategy);
  util::Status replace_all(std::vector<Strategy> list);
  std::size_t remove_by_source(const std::string& subscription_id, const std::vector<std::string>& template_ids);
  void clear();
  // Removes every strategy with the id; saves only when one was removed.
  bool delete_strategy(const std::string& id);
  // All or nothing: succeeds only when every stored strategy is named (first mention fixes its
  // place, unknown ids are ignored) and no two stored strategies share an id.
  bool reorder(const std::vector<std::string>& ids);
  // One locked read-modify-write of the whole list, saved once when `change` answers true; for
  // edits that touch several strategies together (a rename, a member pick).
  bool update_all(const std::function<bool(std::vector<Strategy>&)>& change);

  // Changing operations answer as if their save succeeded (the change stays in memory) and report
  // a failed save to the log; callers that must know call this.
  util::Status save();

  const std::filesystem::path& path() const { return strategies_.path(); }

 private:
  IdListStore<Strategy> strategies_;
};

namespace strategy_store {
std::unique_ptr<StrategyStore> load(const std::filesystem::path& data_dir, util::Logger& log);
}

}  // namespace zephlin
