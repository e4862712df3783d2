#pragma once
// The health of the connection's current exit, measured through the running kernel: the selected
// node, the route and the kernel's groups name the candidates.
#include "util/json.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::health_report {

// The measurement while connected with the kernel running; every measurement key null otherwise.
util::OJson get_health(AppState& state);

}  // namespace zephlin::health_report
