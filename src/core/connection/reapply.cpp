#include "core/connection/reapply.hpp"

#include "core/app_state/app_state.hpp"
#include "util/log.hpp"

namespace zephlin::connection {

bool apply_config_change(ipc::AppHandle*, AppState& state) {
  if (state.connection_state() != ConnectionState::connected) return false;
  // Only kernel control sets "connected"; this build has none, so a connected state here means a
  // fault elsewhere. Say so instead of pretending the kernel got the change.
  state.log.error("[apply_config_change] no kernel control in this build; the change was not applied");
  return false;
}

}  // namespace zephlin::connection
