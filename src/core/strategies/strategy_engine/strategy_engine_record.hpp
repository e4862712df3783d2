#pragma once
// The field tables of the engine's snapshot, for records that carry it.
#include "core/strategies/strategy_engine/strategy_engine.hpp"
#include "util/record.hpp"

namespace zephlin::strategy_engine {
const util::rec::Table<MemberView>& record_table(const MemberView*);
const util::rec::Table<GroupView>& record_table(const GroupView*);
}  // namespace zephlin::strategy_engine
