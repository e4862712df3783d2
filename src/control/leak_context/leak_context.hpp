#pragma once
// What the leak test reads from the state: the settings, the kernel and the chosen node, and the
// program's services it probes with.
#include "core/traffic/insights/leak_test.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::leak_context {

// Gathered under the state's locks, one at a time.
insights::LeakTestContext run_leak_test_body(AppState& state);
// The state's client, probe, desktop proxy reading, public services and clock.
insights::LeakServices leak_services(AppState& state);

}  // namespace zephlin::leak_context
