#pragma once
// The kernel API as the running program reaches it: the "clashPort" setting, the API secret from
// the credential store and the state's HTTP client.
#include "core/traffic/clash_api/clash_api.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::clash_api {

// The API secret of the credential store (made on first use).
util::Result<std::string> api_secret(AppState& state);
// Fails only when the secret cannot be read or made.
util::Result<Endpoint> endpoint_for(AppState& state);

}  // namespace zephlin::clash_api
