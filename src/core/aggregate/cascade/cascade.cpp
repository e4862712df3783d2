/*
 * Deletes a rule set, a strategy or a rule together with the references other records hold to it.
 * Each delete looks its record up first, then passes one Batch through the stores it edits and
 * hands that to commit_change at the end. The callbacks given to update_all edit the list in place
 * and return whether they changed it. A step that fails before the commit goes through given_up,
 * which reloads the stores. forget_nodes_in_strategies instead works within a batch passed in by
 * its caller and does not commit.
 */
#include "core/aggregate/cascade/cascade.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_record.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "util/store_file.hpp"

namespace zephlin::cascade {
namespace {

// The type is text in one of two spellings; testing just one would leave rules behind that still
// name a deleted set.
bool is_rule_set_type(const std::string& t) { return t == "rule_set" || t == "规则集"; }

// One matching condition is enough, even when the rule's other conditions name something else. The
// comparison is by the set's name; links by ruleSetId are handled apart in delete_rule_set.
bool matches_by_set(const UserRule& r, const std::string& name) {
  if (is_rule_set_type(r.type) && r.value == name) return true;
  if (r.conditions)
    for (const RuleCondition& c : *r.conditions)
      if (is_rule_set_type(c.type) && c.value == name) return true;
  return false;
}

// Removes the classifiers naming the set, in the list and in the single pair; true when one went.
bool drop_classifiers(Strategy& s, const std::string& name) {
  bool changed = false;
  if (s.classifiers)
    changed = std::erase_if(*s.classifiers, [&](const Classifier& c) {
                return c.type == "rule_set" && c.ref == name;
              }) > 0;
  // Checked even when the list above already lost an entry, since a strategy can name the set in
  // both forms. Type and ref are reset together so that neither is left without the other.
  if (s.classifierType == "rule_set" && s.classifierRef == name) {
    s.classifierType.reset();
    s.classifierRef.reset();
    changed = true;
  }
  return changed;
}

// A step of a change across stores failed: the change is dropped, and the stores read back the
// files that still stand.
util::Result<bool> given_up(AppState& st, const std::string& why) {
  st.reload_stores();
  return util::err(why);
}

}  // namespace

util::Result<bool> delete_rule_set(AppState& st, const std::string& id) {
  auto entry = st.ruleset_store->get_rule_set(id);
  // An unknown or built-in id goes straight to the store, which decides the result; no reference
  // has been touched by then.
  if (!entry || entry->builtin) return st.ruleset_store->delete_rule_set(id);
  // The set and what names it go together.
  util::store_file::Batch change(st.data_dir);
  // Names can repeat. If sets a and b are both named "ads" and a is deleted, this becomes true:
  // rules and classifiers naming "ads" still find b and are kept, and only the ruleSetId links to
  // a are cleared.
  bool name_stays = false;
  for (const RuleSetEntry& e : st.ruleset_store->list_rule_sets()) name_stays = name_stays || (e.id != id && e.name == entry->name);

  auto rules_saved = st.rule_store->update_all([&](std::vector<UserRule>& rules) {
    bool changed = false;
    if (!name_stays) changed = std::erase_if(rules, [&](const UserRule& r) { return matches_by_set(r, entry->name); }) > 0;
    // Runs after the erase, so it clears the id on the rules that remain.
    for (UserRule& r : rules) {
      if (r.ruleSetId != id) continue;
      r.ruleSetId.reset();
      changed = true;
    }
    return changed;
  }, &change);
  if (!rules_saved.ok()) return given_up(st, rules_saved.error());
  if (!name_stays) {
    auto saved = st.strategy_store->update_all([&](std::vector<Strategy>& list) {
      bool changed = false;
      // The call stands left of || so that it runs for each strategy; the other way round, the
      // first change would short-circuit the rest.
      for (Strategy& s : list) changed = drop_classifiers(s, entry->name) || changed;
      return changed;
    }, &change);
    if (!saved.ok()) return given_up(st, saved.error());
  }
  auto removed = st.ruleset_store->delete_rule_set(id, &change);
  if (!removed.ok()) return given_up(st, removed.error());
  if (auto c = commit_change(st, change, "rule set " + id + " deletion"); !c.ok()) return util::err(c.error());
  return removed;
}

util::Result<bool> delete_strategy(AppState& st, const std::string& id) {
  auto gone = st.strategy_store->get(id);
  // An unknown id gives false rather than an error, before a batch is opened.
  if (!gone) return false;
  util::store_file::Batch change(st.data_dir);
  auto rules_saved = st.rule_store->update_all([&](std::vector<UserRule>& rules) {
    bool changed = false;
    for (UserRule& r : rules) {
      if (r.strategyId != id) continue;
      r.strategyId.reset();
      changed = true;
    }
    return changed;
  }, &change);
  if (!rules_saved.ok()) return given_up(st, rules_saved.error());
  // Members name a strategy by id or by name; a name another strategy still carries stays.
  const auto list = st.strategy_store->list();
  const bool name_stays = std::any_of(list.begin(), list.end(), [&](const Strategy& s) {
    return s.id != id && s.name == gone->name;
  });
  // The id matches in any case, the name only when no other strategy has it. With two strategies
  // named "A", deleting one removes refs equal to its id and keeps the refs "A".
  auto names_it = [&](const std::string& ref) { return ref == id || (!name_stays && ref == gone->name); };
  auto others_saved = st.strategy_store->update_all([&](std::vector<Strategy>& list) {
    bool changed = false;
    for (Strategy& s : list) {
      // The strategy being deleted is left as it is here, because the whole record is removed
      // further down.
      if (s.id == id) continue;
      changed = std::erase_if(s.members, [&](const StrategyMember& m) {
                  return m.type == "strategy" && names_it(m.ref);
                }) > 0 || changed;
      if (s.selectedMemberId && names_it(*s.selectedMemberId)) {
        s.selectedMemberId.reset();
        changed = true;
      }
      // This field is compared with the id alone, whereas target below may hold an id or a name.
      if (s.targetStrategyId == id) {
        s.targetStrategyId.reset();
        changed = true;
      }
      if (s.target && names_it(*s.target)) {
        s.target.reset();
        changed = true;
      }
    }
    return changed;
  }, &change);
  if (!others_saved.ok()) return given_up(st, others_saved.error());
  // The setting that names it is cleared, and a service policy routed to it goes to the default exit.
  auto forget = [&](const settings_store::Settings& now) {
    settings_store::SettingsPatch patch;
    bool any = false;
    if (now.currentStrategyId == id) {
      patch.set(&settings_store::Settings::currentStrategyId, std::nullopt);
      any = true;
    }
    // The patch sets servicePolicies as a whole list, so a full copy is edited and the policies
    // that do not name the strategy are carried along unchanged.
    std::vector<util::JsonValue> policies = now.servicePolicies;
    bool named = false;
    for (util::JsonValue& p : policies) {
      util::Json j = p.get();
      if (j.is_object() && j.contains("strategyId") && j["strategyId"] == id) {
        // The key stays in the policy with a null value instead of being erased.
        j["strategyId"] = nullptr;
        p = util::JsonValue(std::move(j));
        named = true;
      }
    }
    if (named) patch.set(&settings_store::Settings::servicePolicies, std::move(policies));
    any = any || named;
    return std::pair(std::move(patch), any);
  };
  // forget runs twice: here on the current settings, to learn whether a save is needed at all, and
  // again inside update_with on the settings handed to it there, so that the patch is built from
  // those values and not from the earlier read.
  if (forget(st.settings_store->typed()).second)
    if (auto saved = st.settings_store->update_with(
            [&](const settings_store::Settings& now) { return forget(now).first; }, &change);
        !saved.ok())
      return given_up(st, saved.error());
  auto removed = st.strategy_store->delete_strategy(id, &change);
  if (!removed.ok()) return given_up(st, removed.error());
  if (auto c = commit_change(st, change, "strategy " + id + " deletion"); !c.ok()) return util::err(c.error());
  return removed;
}

util::Result<bool> delete_rule(AppState& st, const std::string& id) {
  if (!st.rule_store->get_rule(id)) return false;
  bool named = false;
  for (const Strategy& s : st.strategy_store->list())
    if (s.classifiers)
      for (const Classifier& c : *s.classifiers) named = named || (c.type == "user_rule" && c.ref == id);
  // With no classifier naming the rule a single store changes, so no batch is needed.
  if (!named) return st.rule_store->delete_rule(id);
  util::store_file::Batch change(st.data_dir);
  auto saved = st.strategy_store->update_all([&](std::vector<Strategy>& list) {
    bool changed = false;
    for (Strategy& s : list)
      if (s.classifiers)
        changed = std::erase_if(*s.classifiers, [&](const Classifier& c) { return c.type == "user_rule" && c.ref == id; }) > 0 ||
                  changed;
    return changed;
  }, &change);
  if (!saved.ok()) return given_up(st, saved.error());
  auto removed = st.rule_store->delete_rule(id, &change);
  if (!removed.ok()) return given_up(st, removed.error());
  if (auto c = commit_change(st, change, "rule " + id + " deletion"); !c.ok()) return util::err(c.error());
  return removed;
}

util::Status forget_nodes_in_strategies(AppState& st, const std::set<std::string>& node_ids,
                                        util::store_file::Batch* change) {
  // With no ids nothing can match, so the store is not touched.
  if (node_ids.empty()) return util::Status::success();
  auto saved = st.strategy_store->update_all([&](std::vector<Strategy>& list) {
    bool changed = false;
    for (Strategy& s : list) {
      changed = std::erase_if(s.members, [&](const StrategyMember& m) {
                  return m.type == "exit" && node_ids.count(m.ref);
                }) > 0 || changed;
      // A selection carries no type, so unlike the members above it is matched by the id alone.
      if (s.selectedMemberId && node_ids.count(*s.selectedMemberId)) {
        s.selectedMemberId.reset();
        changed = true;
      }
      if (s.nodeIds) changed = std::erase_if(*s.nodeIds, [&](const std::string& n) { return node_ids.count(n) > 0; }) > 0 || changed;
    }
    return changed;
  }, change);
  // The error is handed on without given_up, so the stores are not reloaded here.
  if (!saved.ok()) return util::err(saved.error());
  return util::Status::success();
}

}  // namespace zephlin::cascade
