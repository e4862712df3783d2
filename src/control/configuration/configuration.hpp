#pragma once
// The kernel configuration of the moment: the stores read and handed to the generator. Connect,
// re-apply and the views that show the configuration all come here.
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::configuration {

enum class Warnings { logged, dropped };

// The configuration a connect would generate now, or why there is none. Connect and re-apply log the
// generator's warnings to the kernel log; the views that only read the configuration drop them.
util::Result<util::Json> generate_current_config(AppState& state, Warnings warnings = Warnings::dropped);
// The same configuration for a view that reads only its route: only its "route" member.
util::Result<util::Json> generate_current_route(AppState& state);

}  // namespace zephlin::configuration
