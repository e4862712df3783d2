/*
 * Describes strategies and the records built on them as field tables, which tie each JSON key to a
 * C++ member and say whether the key is required, defaulted or optional. Each table is built on
 * the first call for its type and then shared by reference. StrategyReplyItem's table starts from
 * the strategy's own keys and adds the computed ones, so a key added to Strategy reaches the reply
 * too.
 */
#include "core/strategies/strategy_store/strategy.hpp"

#include "core/strategies/strategy_store/strategy_record.hpp"
#include "core/nodes/node_store/proxy_node_record.hpp"
#include "core/strategies/strategy_store/strategy_reply.hpp"
#include "util/record_define.hpp"

namespace zephlin {
namespace rec = util::rec;

// The pointer only selects the overload by its type and is never read, so a null one will do.
const rec::Table<StrategyMember>& record_table(const StrategyMember*) {
  using M = StrategyMember;
  // A function-local static is initialised once, even with several threads calling, and the
  // reference stays valid until the program ends.
  static const rec::Table<M> t{"StrategyMember", {rec::required("type", &M::type), rec::required("ref", &M::ref)}};
  return t;
}

const rec::Table<Classifier>& record_table(const Classifier*) {
  using C = Classifier;
  static const rec::Table<C> t{"Classifier", {rec::required("type", &C::type), rec::required("ref", &C::ref)}};
  return t;
}

const rec::Table<Strategy>& record_table(const Strategy*) {
  using S = Strategy;
  // Keys are spelled out as text, so renaming a C++ member leaves the JSON alone, while editing a
  // key here changes which stored data is recognised.
  static const rec::Table<S> t{"Strategy",
                               {
                                   rec::defaulted("id", &S::id),
                                   rec::required("name", &S::name),
                                   rec::required("kind", &S::kind),
                                   rec::required("members", &S::members),
                                   rec::optional("selectedMemberId", &S::selectedMemberId),
                                   rec::optional("classifierType", &S::classifierType),
                                   rec::optional("classifierRef", &S::classifierRef),
                                   rec::optional("classifiers", &S::classifiers),
                                   rec::optional("behavior", &S::behavior),
                                   rec::optional("target", &S::target),
                                   rec::optional("routeOptions", &S::routeOptions),
                                   rec::optional("enabled", &S::enabled),
                                   rec::optional("priority", &S::priority),
                                   rec::optional("note", &S::note),
                                   rec::optional("sourceTemplateId", &S::sourceTemplateId),
                                   rec::optional("sourceSubscriptionId", &S::sourceSubscriptionId),
                                   rec::optional("sourceSubscriptionName", &S::sourceSubscriptionName),
                                   rec::optional("tag", &S::tag),
                                   rec::optional("nodeIds", &S::nodeIds),
                                   rec::optional_usize("nodeCount", &S::nodeCount),
                                   rec::optional("needsConfirmation", &S::needsConfirmation),
                                   rec::optional("targetStrategyId", &S::targetStrategyId),
                                   rec::defaulted("createdAt", &S::createdAt),
                                   rec::defaulted("updatedAt", &S::updatedAt),
                               }};
  return t;
}

namespace strategy_store {

const rec::Table<StrategyReplyItem>& record_table(const StrategyReplyItem*) {
  using R = StrategyReplyItem;
  // The lambda lets the fields be appended before the table becomes const; it runs once.
  static const rec::Table<R> t = [] {
    // Strategy and the reply item each have a nodeCount. With 5 stored and 3 computed, the reply
    // carries 3.
    rec::Table<R> made{"StrategyReplyItem", rec::embedded(&R::strategy, {"nodeCount"})};
    made.fields.push_back(rec::required("nodes", &R::nodes));
    made.fields.push_back(rec::required("nodeCount", &R::nodeCount));
    // Required although the member is an optional: without a group the key is still there, holding
    // null, whereas an absent memberNodeIds drops its key.
    made.fields.push_back(rec::required("groupKind", &R::groupKind));
    made.fields.push_back(rec::optional("memberNodeIds", &R::memberNodeIds));
    return made;
  }();
  return t;
}

}  // namespace strategy_store
}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::StrategyMember);
ZEPHLIN_RECORD(zephlin::Classifier);
ZEPHLIN_RECORD(zephlin::Strategy);
ZEPHLIN_RECORD(zephlin::strategy_store::StrategyReplyItem);
