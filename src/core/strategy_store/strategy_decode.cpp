/*
 * Turns already parsed JSON into a strategy, member or classifier through one shared template, so
 * what is accepted is decided by the field table of the requested type.
 */
#include "core/strategy_store/strategy_decode.hpp"

#include "core/strategy_store/strategy_record.hpp"

namespace zephlin::strategy_store {
namespace rec = util::rec;

namespace {
template <class T>
util::Result<T> decode(const util::Json& value) {
  return rec::read_value<T>(value);
}
}  // namespace

util::Result<Strategy> decode_strategy(const util::Json& value) { return decode<Strategy>(value); }
util::Result<StrategyMember> decode_member(const util::Json& value) { return decode<StrategyMember>(value); }
util::Result<Classifier> decode_classifier(const util::Json& value) { return decode<Classifier>(value); }

}  // namespace zephlin::strategy_store
