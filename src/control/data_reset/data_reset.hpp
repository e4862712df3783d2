#pragma once
// The factory reset: the kernel stopped, the system settings put back, every store emptied, the
// settings back to their defaults and the statistics files removed.
#include "util/result.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::data_reset {

// Every step runs whatever the one before it did; only a failed settings reset is reported.
util::Status factory_reset(AppState& state);

}  // namespace zephlin::data_reset
