#pragma once
// Strategies sent by the front end inside command arguments ("strategy" of update_strategy).
#include "core/strategy_store/strategy.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::strategy_store {

// An object by its keys (visited in byte order, so the alphabetically first bad key is reported),
// an array by position; anything else is refused. All or nothing: the first fault is the answer.
util::Result<Strategy> decode_strategy(const util::Json& value);
// One element of "members" / "classifiers": {type, ref} or [type, ref].
util::Result<StrategyMember> decode_member(const util::Json& value);
util::Result<Classifier> decode_classifier(const util::Json& value);

}  // namespace zephlin::strategy_store
