#pragma once
// Tells the strategy engine which kernel groups it drives: the fallback and load-balance groups of
// the active template, the strategy list, the settings' "strategy" group and the outbound presets.
// The names are the tags the generator gives those groups.
namespace zephlin {
class AppState;
}

namespace zephlin::strategy_sync {

void sync_strategy_engine(AppState& state);

}  // namespace zephlin::strategy_sync
