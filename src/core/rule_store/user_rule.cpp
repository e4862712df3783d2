/*
 * Converts RuleCondition and UserRule to and from JSON by means of field tables. Each record_table
 * overload pairs JSON names with struct members and says which must be present, and the functions
 * in rule_store pass the work to the generic rec reader and writer. A change to a table therefore
 * changes the object, array, text and value forms together.
 */
#include "core/rule_store/user_rule.hpp"

#include "core/rule_store/user_rule_record.hpp"

namespace zephlin {
namespace rec = util::rec;

// The pointer has no name and is not used; its type alone selects the overload. The table is built
// on the first call and shared afterwards, so the returned reference stays valid.
const rec::Table<RuleCondition>& record_table(const RuleCondition*) {
  using C = RuleCondition;
  static const rec::Table<C> t{"RuleCondition", {rec::required("type", &C::type), rec::required("value", &C::value)}};
  return t;
}

const rec::Table<UserRule>& record_table(const UserRule*) {
  using R = UserRule;
  // The order of entries is part of the format: it sets the order of written members and the
  // positions in the array form, where "type" is at index 2 and "value" at index 3. A new entry in
  // the middle would shift those after it. Only "type" and "value" are required, so an object with
  // just these two can be read.
  static const rec::Table<R> t{"UserRule",
                               {
                                   rec::defaulted("id", &R::id),
                                   rec::optional("name", &R::name),
                                   rec::required("type", &R::type),
                                   rec::required("value", &R::value),
                                   rec::optional("conditions", &R::conditions),
                                   rec::optional("logic", &R::logic),
                                   rec::optional("source", &R::source),
                                   rec::optional("sourceTemplateId", &R::sourceTemplateId),
                                   rec::optional("sourceSubscriptionId", &R::sourceSubscriptionId),
                                   rec::optional("sourceSubscriptionName", &R::sourceSubscriptionName),
                                   rec::optional("enabled", &R::enabled),
                                   rec::optional("action", &R::action),
                                   rec::optional("outbound", &R::outbound),
                                   rec::optional("ruleSetId", &R::ruleSetId),
                                   rec::optional("strategyId", &R::strategyId),
                                   rec::defaulted("createdAt", &R::createdAt),
                                   rec::defaulted("updatedAt", &R::updatedAt),
                               }};
  return t;
}

namespace rule_store {

util::Result<UserRule> read_rule_text(std::string_view text) { return rec::read_text<UserRule>(text); }
util::Result<UserRule> read_rule_value(const util::Json& value) { return rec::read_value<UserRule>(value); }
// Counterpart of rules_to_pretty: RuleStore loads rules.json with this function and saves it with
// that one, so both have to agree on the format.
util::Result<std::vector<UserRule>> read_rules_text(std::string_view text) {
  return rec::read_text<std::vector<UserRule>>(text);
}
util::Result<std::vector<UserRule>> read_rules_value(const util::Json& value) {
  return rec::read_value<std::vector<UserRule>>(value);
}
util::Result<RuleCondition> read_condition_value(const util::Json& value) {
  return rec::read_value<RuleCondition>(value);
}

util::OJson rule_to_json(const UserRule& rule) { return rec::write(rule); }
util::OJson rules_to_json(const std::vector<UserRule>& rules) { return rec::write(rules); }
std::string rule_to_compact(const UserRule& rule) { return util::dump_compact(rec::write(rule)); }
std::string rules_to_pretty(const std::vector<UserRule>& rules) { return util::dump_pretty(rec::write(rules)); }
// The table's order is given up here for sorted keys, so use the compact or pretty text where
// member order matters.
util::Json rule_to_value(const UserRule& rule) { return util::to_sorted(rec::write(rule)); }
util::Json rules_to_value(const std::vector<UserRule>& rules) { return util::to_sorted(rec::write(rules)); }

}  // namespace rule_store
}  // namespace zephlin
