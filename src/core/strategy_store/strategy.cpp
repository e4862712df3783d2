/*
 * Translates strategies between C++ and JSON by way of field tables, one for each record type.
 * Reading starts from text or from an already parsed value and answers a Result, so a bad record
 * comes back as an error. Writing first produces an OJson, from which the pretty text and the
 * sorted Json are derived. The reply item is a written strategy whose object is then extended by
 * hand.
 */
#include "core/strategy_store/strategy.hpp"

#include "core/strategy_store/strategy_record.hpp"

namespace zephlin {
namespace rec = util::rec;

namespace {
// The node count is a platform-sized count; its messages say "usize".
rec::Field<Strategy> usize_optional(std::string_view key, std::optional<std::uint64_t> Strategy::*member) {
  // Starts from the ordinary optional field and replaces only its reader, so everything else about
  // the field stays as rec::optional made it.
  auto f = rec::optional(key, member);
  // The member pointer is captured by value because the reader lives on in the static table after
  // this function has returned.
  f.read = [member](Strategy& s, const rec::View& v) {
    if (v.kind() == rec::View::Kind::UInt) {
      s.*member = v.u64();
      return;
    }
    // A negative number is the right type with an unusable value, so -1 gets a value error, while
    // a text such as "5" gets a type error. No return follows, so this relies on fail_value not
    // coming back.
    if (v.kind() == rec::View::Kind::Int) rec::fail_value(v, "usize");
    rec::fail_type(v, "usize");
  };
  return f;
}
}  // namespace

const rec::Table<StrategyMember>& record_table(const StrategyMember*) {
  using M = StrategyMember;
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
  // nodeCount is the one optional key with its own reader; the others take the reader that fits
  // their member's type.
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
                                   usize_optional("nodeCount", &S::nodeCount),
                                   rec::optional("needsConfirmation", &S::needsConfirmation),
                                   rec::optional("targetStrategyId", &S::targetStrategyId),
                                   rec::defaulted("createdAt", &S::createdAt),
                                   rec::defaulted("updatedAt", &S::updatedAt),
                               }};
  return t;
}

namespace strategy_store {


// Its plain text-to-Result shape lets StrategyStore hand it to store_file::load as the parser.
util::Result<std::vector<Strategy>> read_strategies_text(std::string_view text) {
  return rec::read_text<std::vector<Strategy>>(text);
}
util::Result<Strategy> read_strategy_text(std::string_view text) { return rec::read_text<Strategy>(text); }
util::Result<Strategy> read_strategy_value(const util::Json& value) { return rec::read_value<Strategy>(value); }
util::Result<std::vector<Strategy>> read_strategies_value(const util::Json& value) {
  return rec::read_value<std::vector<Strategy>>(value);
}

util::OJson strategy_to_json(const Strategy& s) { return rec::write(s); }
util::OJson strategies_to_json(const std::vector<Strategy>& list) { return rec::write(list); }
// The form StrategyStore::save puts in strategies.json, so a change here changes the file.
std::string strategies_to_pretty(const std::vector<Strategy>& list) { return util::dump_pretty(rec::write(list)); }
// Gives util::Json rather than util::OJson, for callers that work with the sorted type.
util::Json strategy_to_value(const Strategy& s) { return util::to_sorted(rec::write(s)); }
util::Json strategies_to_value(const std::vector<Strategy>& list) { return util::to_sorted(rec::write(list)); }

// The count is taken as given and not compared with the size of nodes, so the caller has to keep
// the two in step.
util::OJson strategy_reply_item(const Strategy& s, util::OJson nodes, std::uint64_t node_count,
                                std::string_view group_kind) {
  util::OJson o = rec::write(s);
  // The stored count goes first, so the computed one is added afresh after "nodes" instead of
  // taking over the old key's place.
  o.erase("nodeCount");
  o["nodes"] = std::move(nodes);
  o["nodeCount"] = node_count;
  // Copied into a string, so the view need not outlive the call.
  o["groupKind"] = std::string(group_kind);
  return o;
}

}  // namespace strategy_store
}  // namespace zephlin
