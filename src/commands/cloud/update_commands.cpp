/*
 * Exposes the update check as a single blocking command, whose handler passes the app state's
 * cloud client to update::check_update and returns the result unchanged.
 */
#include "commands/cloud/cloud_commands_parts.hpp"
#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/cloud/update/update_check.hpp"

namespace zephlin::commands::cloud {

namespace {
util::Result<update::UpdateCheck> check_update(AppState& st) { return update::check_update(*st.cloud); }
}  // namespace

void register_update_commands(CommandTable& t) {
  t.add_blocking("check_update", "内部错误: ", check_update, arg::state());
}

}  // namespace zephlin::commands::cloud
