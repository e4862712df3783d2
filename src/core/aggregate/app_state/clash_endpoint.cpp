/*
 * Gathers what a caller needs to reach the kernel API, reading the secret first so that a failure
 * there ends the call before an endpoint is built.
 */
#include "core/aggregate/app_state/clash_endpoint.hpp"

#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/secret_store/clash_secret.hpp"
#include "util/ids.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::app_state {

util::Result<std::string> clash_api_secret(AppState& state) {
  if (!state.secrets) return util::err("no credential store");
  return secret_store::clash_api_secret(*state.secrets, state.ids());
}

util::Result<clash_api::Endpoint> clash_endpoint(AppState& state) {
  auto secret = clash_api_secret(state);
  if (!secret.ok()) return util::err(secret.error());
  // The port is read from the settings on each call.
  return clash_api::Endpoint{state.http.get(), state.settings_store->typed().clashPort, std::move(*secret)};
}

}  // namespace zephlin::app_state
