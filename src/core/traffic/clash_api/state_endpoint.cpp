/*
 * Builds the Endpoint that API requests need from the program's state.
 */
#include "core/traffic/clash_api/state_endpoint.hpp"

#include "core/state/app_state/app_state.hpp"
#include "core/state/secret_store/clash_secret.hpp"
#include "util/ids.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::clash_api {

util::Result<std::string> api_secret(AppState& state) {
  // Without a store there is nothing to read or make a secret in, so this becomes an error result.
  if (!state.secrets) return util::err("no credential store");
  return secret_store::clash_api_secret(*state.secrets, state.ids());
}

util::Result<Endpoint> endpoint_for(AppState& state) {
  auto secret = api_secret(state);
  if (!secret.ok()) return util::err(secret.error());
  // The client is a borrowed pointer: the state must outlive the Endpoint.
  return Endpoint{state.http.get(), state.settings_store->typed().clashPort, std::move(*secret)};
}

}  // namespace zephlin::clash_api
