/*
 * Gives the user's rules a typed interface over rules_, the record list bound to rules.json, to
 * which the methods delegate. Edits that need the whole list at once, reorder and update_all, run
 * as callbacks inside rules_.change. Failures come back to the caller as a Result or Status, and
 * the optional batch is handed on to rules_ as it came.
 */
#include "core/rules/rule_store/rule_store.hpp"

#include "core/state/record_lists/record_source.hpp"
#include "util/rec.hpp"

namespace zephlin {

// The list is given one reader for the whole file and another for a single rule held as a JSON
// value, then the writer and the prefix for its save warnings.
RuleStore::RuleStore(const std::filesystem::path& data_dir, util::Logger& log)
    : rules_(data_dir / "rules.json", "rules", &util::rec::read_text<std::vector<UserRule>>,
             &util::rec::read_value<UserRule>,
             [](const std::vector<UserRule>& l) { return util::dump_pretty(util::rec::write(l)); },
             "rules.json not saved: ", log) {}

std::vector<UserRule> RuleStore::list_rules() { return rules_.list(); }

std::optional<UserRule> RuleStore::get_rule(const std::string& id) { return rules_.get(id); }

util::Result<bool> RuleStore::upsert_rule(UserRule rule, util::store_file::Batch* change) { return rules_.upsert(std::move(rule), change); }

util::Result<bool> RuleStore::delete_rule(const std::string& id, util::store_file::Batch* change) {
  auto removed = rules_.remove(id, change);
  if (!removed.ok()) return util::err(removed.error());
  // The count becomes a yes or no, so an id that matches nothing gives false and not an error.
  return *removed > 0;
}

util::Status RuleStore::replace_all(std::vector<UserRule> rules, util::store_file::Batch* change) {
  return rules_.replace_all(std::move(rules), change);
}

// Moves the named rules to the front in the order of ids and returns the length of the whole list,
// not the number moved.
util::Result<std::size_t> RuleStore::reorder(const std::vector<std::string>& ids, util::store_file::Batch* change) {
  std::size_t n = 0;
  auto saved = rules_.change([&](std::vector<UserRule>& stored) {
    // With a, b, c stored and ids c, c, x, the first c takes index 2, the second finds it taken
    // and x matches nothing; a and b then follow, giving c, a, b.
    std::vector<char> taken(stored.size(), 0);
    std::vector<UserRule> out;
    out.reserve(stored.size());
    for (const auto& id : ids) {
      for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!taken[i] && stored[i].id == id) {
          taken[i] = 1;
          out.push_back(stored[i]);
          break;
        }
      }
    }
    for (std::size_t i = 0; i < stored.size(); ++i)
      if (!taken[i]) out.push_back(stored[i]);
    stored = std::move(out);
    n = stored.size();
    // Reports a change even when the order comes out the same.
    return true;
  }, change);
  // n is filled in by the callback, so it is returned only once the change has succeeded.
  if (!saved.ok()) return util::err(saved.error());
  return n;
}

util::Result<std::size_t> RuleStore::remove_by_source(const std::string& subscription_id,
                                        const std::vector<std::string>& template_ids, util::store_file::Batch* change) {
  return rules_.remove_if([&](const UserRule& r) { return from_source(r, subscription_id, template_ids); }, change);
}

util::Result<std::size_t> RuleStore::remove_where(const std::function<bool(const UserRule&)>& pred,
                                                  util::store_file::Batch* change) {
  return rules_.remove_if(pred, change);
}

util::Status RuleStore::clear(util::store_file::Batch* change) { return rules_.clear(change); }

util::Result<bool> RuleStore::update_all(const std::function<bool(std::vector<UserRule>&)>& edit, util::store_file::Batch* change) {
  bool changed = false;
  // The assignment inside the return passes edit's answer both to rules_.change and to the caller.
  // If the change fails, the caller gets the error in place of the flag.
  auto saved = rules_.change([&](std::vector<UserRule>& l) { return changed = edit(l); }, change);
  if (!saved.ok()) return util::err(saved.error());
  return changed;
}

util::Status RuleStore::save(util::store_file::Batch* change) { return rules_.save(change); }

void RuleStore::reload() { rules_.reload(); }

namespace rule_store {
std::unique_ptr<RuleStore> load(const std::filesystem::path& data_dir, util::Logger& log) {
  return std::make_unique<RuleStore>(data_dir, log);
}
}  // namespace rule_store

}  // namespace zephlin
