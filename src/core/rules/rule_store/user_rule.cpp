/*
 * Ties the JSON member names of a rule and its conditions to the struct fields, one table for each
 * type. The pointer parameters are unnamed and unread: they serve only to pick the overload by
 * record type.
 */
#include "core/rules/rule_store/user_rule.hpp"

#include "core/rules/rule_store/user_rule_record.hpp"
#include "util/record_define.hpp"

namespace zephlin {
namespace rec = util::rec;

const rec::Table<RuleCondition>& record_table(const RuleCondition*) {
  using C = RuleCondition;
  // Built on the first call and kept until the program ends, so the returned reference may be
  // held.
  static const rec::Table<C> t{"RuleCondition", {rec::required("type", &C::type), rec::required("value", &C::value)}};
  return t;
}

const rec::Table<UserRule>& record_table(const UserRule*) {
  using R = UserRule;
  // Every rule carries its own type and value, even one with a conditions list, though the
  // conversion in route_rules.cpp matches by them only while that list is absent or empty. The
  // member names are those of the stored file, so renaming one here cuts off rules already saved
  // under the old name.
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
                                   // Last: the positional form of older files keeps its places.
                                   rec::optional("invert", &R::invert),
                               }};
  return t;
}

}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::RuleCondition);
ZEPHLIN_RECORD(zephlin::UserRule);
