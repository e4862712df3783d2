/*
 * Offers one command that reads the last import report out of the typed settings and wraps it in
 * an answer for the front end.
 */
#include "commands/subscriptions/import_report_commands.hpp"

#include "commands/subscriptions/subscription_answers.hpp"
#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "control/subscription_import/import_report.hpp"
#include "util/rec.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::commands::subscriptions {
namespace {

util::Result<MigrationAnswer> get_migration_report(AppState& st) {
  // Having no report is not an error: ok stays true and migration is empty.
  return MigrationAnswer{true, subscription_import::last_migration_report(st.settings_store->typed())};
}

}  // namespace

void register_import_report_commands(CommandTable& t) {
  t.add("get_migration_report", Mode::inline_call, get_migration_report, arg::state());
}

}  // namespace zephlin::commands::subscriptions
