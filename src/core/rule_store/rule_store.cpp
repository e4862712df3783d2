/*
 * Keeps the user's rules in memory and mirrors them to rules.json. The constructor loads the file,
 * the getters hand out copies, and the mutators edit the list under its lock, release it and then
 * call save_logged, which writes the whole list. A failed write is only logged, so the change
 * stays in memory and the caller is not told.
 */
#include "core/rule_store/rule_store.hpp"

#include <algorithm>

#include "util/log.hpp"
#include "util/store_file.hpp"

namespace zephlin {

RuleStore::RuleStore(const std::filesystem::path& data_dir, util::Logger& log)
    : path_(data_dir / "rules.json"), log_(log) {
  auto loaded = util::store_file::load<std::vector<UserRule>>(path_, rule_store::read_rules_text, log_);
  // When load yields no value, the list stays as it was constructed.
  if (loaded) rules_.set(std::move(*loaded));
}

std::vector<UserRule> RuleStore::list_rules() { return rules_.copy(); }

std::optional<UserRule> RuleStore::get_rule(const std::string& id) {
  auto l = rules_.lock();
  for (const auto& r : *l)
    if (r.id == id) return r;
  return std::nullopt;
}

// Returns true for an added rule and false for a replaced one, which keeps its place in the list.
bool RuleStore::upsert_rule(UserRule rule) {
  bool appended = true;
  {
    // The guard has to be gone before save_logged runs, because save locks the same list again.
    auto l = rules_.lock();
    for (auto& r : *l) {
      if (r.id == rule.id) {
        r = std::move(rule);
        appended = false;
        break;
      }
    }
    if (appended) l->push_back(std::move(rule));
  }
  save_logged();
  return appended;
}

bool RuleStore::delete_rule(const std::string& id) {
  std::size_t removed;
  {
    auto l = rules_.lock();
    removed = std::erase_if(*l, [&](const UserRule& r) { return r.id == id; });
  }
  // An unknown id leaves the file untouched.
  if (removed == 0) return false;
  save_logged();
  return true;
}

std::size_t RuleStore::replace_all(std::vector<UserRule> rules) {
  std::size_t n;
  {
    auto l = rules_.lock();
    *l = std::move(rules);
    n = l->size();
  }
  save_logged();
  return n;
}

// Puts the named rules first, in the order of ids, and the others after them in their old order.
// Stored a, b, c with ids c, x, a becomes c, a, b; the unknown x is skipped.
std::size_t RuleStore::reorder(const std::vector<std::string>& ids) {
  std::size_t n;
  {
    auto l = rules_.lock();
    std::vector<UserRule>& stored = *l;
    // Marks are kept by index, so a repeated id does not copy a rule twice and no stored rule is
    // lost.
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
  }
  save_logged();
  return n;
}

std::size_t RuleStore::remove_by_source(const std::string& subscription_id,
                                        const std::vector<std::string>& template_ids) {
  std::size_t removed;
  {
    auto l = rules_.lock();
    // Either origin is enough for removal; a rule with neither field set stays.
    removed = std::erase_if(*l, [&](const UserRule& r) {
      if (r.sourceSubscriptionId && *r.sourceSubscriptionId == subscription_id) return true;
      return r.sourceTemplateId &&
             std::find(template_ids.begin(), template_ids.end(), *r.sourceTemplateId) != template_ids.end();
    });
  }
  if (removed > 0) save_logged();
  return removed;
}

void RuleStore::clear() {
  // The temporary guard ends with this statement, which leaves the lock free for save_logged.
  rules_.lock()->clear();
  save_logged();
}

util::Status RuleStore::save() {
  // Held through the write so two saves never share the temporary file.
  auto l = rules_.lock();
  return util::store_file::write(path_, rule_store::rules_to_pretty(*l));
}

void RuleStore::save_logged() {
  auto s = save();
  if (!s.ok()) log_.warn("rules.json not saved: " + s.error());
}

namespace rule_store {
std::unique_ptr<RuleStore> load(const std::filesystem::path& data_dir, util::Logger& log) {
  return std::make_unique<RuleStore>(data_dir, log);
}
}  // namespace rule_store

}  // namespace zephlin
