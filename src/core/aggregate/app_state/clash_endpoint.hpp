#pragma once
// The kernel API as the running program reaches it: the "clashPort" setting, the API secret from
// the credential store and the state's HTTP client.
#include <string>

#include "core/traffic/clash_api/clash_api.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::app_state {

// The API secret of the credential store (made on first use).
util::Result<std::string> clash_api_secret(AppState& state);
// Fails only when the secret cannot be read or made.
util::Result<clash_api::Endpoint> clash_endpoint(AppState& state);

}  // namespace zephlin::app_state
