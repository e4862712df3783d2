#pragma once
// The user's rules in list order, mirrored in rules.json after every change.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/state/record_lists/id_list_store.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "util/result.hpp"

namespace zephlin::util {
class Logger;
}

namespace zephlin {

class RuleStore {
 public:
  // Loads rules.json from data_dir; never fails. A file that cannot be read or parsed is moved aside
  // (one bad element spoils the whole file) and the store starts empty.
  RuleStore(const std::filesystem::path& data_dir, util::Logger& log);

  std::vector<UserRule> list_rules();
  std::optional<UserRule> get_rule(const std::string& id);
  // Every change is saved at once (as part of `change` when handed one); one whose save fails leaves
  // the list as it was before it and answers why.
  // Replaces the first rule with the same id in place, or appends; true when appended.
  util::Result<bool> upsert_rule(UserRule rule, util::store_file::Batch* change = nullptr);
  // Removes every rule with the id; saves only when one was removed.
  util::Result<bool> delete_rule(const std::string& id, util::store_file::Batch* change = nullptr);
  util::Status replace_all(std::vector<UserRule> rules, util::store_file::Batch* change = nullptr);
  // Named rules first in the given order (each id takes the next untaken rule with it), then the rest.
  util::Result<std::size_t> reorder(const std::vector<std::string>& ids, util::store_file::Batch* change = nullptr);
  // Rules from the subscription, or from one of the templates; saves only when one was removed.
  util::Result<std::size_t> remove_by_source(const std::string& subscription_id,
                                             const std::vector<std::string>& template_ids,
                                             util::store_file::Batch* change = nullptr);
  // Removes, in one locked step, every rule the predicate names; saves only when one was removed.
  util::Result<std::size_t> remove_where(const std::function<bool(const UserRule&)>& pred, util::store_file::Batch* change = nullptr);
  util::Status clear(util::store_file::Batch* change = nullptr);
  // One locked read-modify-write of the whole list, saved once when `edit` answers true.
  util::Result<bool> update_all(const std::function<bool(std::vector<UserRule>&)>& edit, util::store_file::Batch* change = nullptr);

  util::Status save(util::store_file::Batch* change = nullptr);
  // Reads rules.json again: for a change across stores whose files did not take their place.
  void reload();

  const std::filesystem::path& path() const { return rules_.path(); }

 private:
  IdListStore<UserRule> rules_;
};

namespace rule_store {
std::unique_ptr<RuleStore> load(const std::filesystem::path& data_dir, util::Logger& log);
}

}  // namespace zephlin
