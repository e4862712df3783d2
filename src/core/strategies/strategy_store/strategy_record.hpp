#pragma once
// Field tables of the strategy records, for code that reads strategies inside larger records.
#include "core/strategies/strategy_store/strategy.hpp"
#include "util/record.hpp"

namespace zephlin {
const util::rec::Table<StrategyMember>& record_table(const StrategyMember*);
const util::rec::Table<Classifier>& record_table(const Classifier*);
const util::rec::Table<Strategy>& record_table(const Strategy*);
namespace strategy_store {
struct StrategyReplyItem;
const util::rec::Table<StrategyReplyItem>& record_table(const StrategyReplyItem*);
}  // namespace strategy_store
}  // namespace zephlin
