#include "commands/subscriptions/import_report_commands.hpp"

#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "control/subscription_import/import_report.hpp"
#include "util/rec.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::commands::subscriptions {
namespace {

Answer get_migration_report(AppState& st) {
  util::OJson o = util::OJson::object();
  o["ok"] = true;
  const auto report = subscription_import::last_migration_report(st.settings_store->typed());
  o["migration"] = report ? util::rec::write(*report) : util::OJson(nullptr);
  return o;
}

}  // namespace

void register_import_report_commands(CommandTable& t) {
  t.add("get_migration_report", Mode::inline_call, get_migration_report, arg::state());
}

}  // namespace zephlin::commands::subscriptions
