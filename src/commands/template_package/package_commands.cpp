/*
 * Turns the app's routing templates into a package text and takes such a text back in, leaving the
 * work on the package itself to package_transfer. Each command's input struct has a record_table
 * overload that names its JSON members, and the registration at the end ties both to the command
 * table. import_profile is a thin wrapper over import_profile_text, which the header also offers
 * to a caller that already holds a text.
 */
#include "commands/template_package/package_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/table/command_table.hpp"
#include "control/package_transfer/package_transfer.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "util/rec.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::template_package {

struct ExportProfileInput {
  // Defaulted rather than required: an input without it keeps false, and that is what
  // build_template_package then receives.
  bool includeNodes = false;
};
struct ImportProfileInput {
  std::string text;
};

const util::rec::Table<ExportProfileInput>& record_table(const ExportProfileInput*) {
  using I = ExportProfileInput;
  static const util::rec::Table<I> t{"ExportProfileInput", {util::rec::defaulted("includeNodes", &I::includeNodes)}};
  return t;
}
const util::rec::Table<ImportProfileInput>& record_table(const ImportProfileInput*) {
  using I = ImportProfileInput;
  static const util::rec::Table<I> t{"ImportProfileInput", {util::rec::required("text", &I::text)}};
  return t;
}

namespace {

Answer export_profile(AppState& st, ExportProfileInput input) {
  auto built = package_transfer::build_template_package(st, input.includeNodes);
  util::OJson o = util::OJson::object();
  o["ok"] = true;
  o["text"] = std::move(built.text);
  o["templateCount"] = built.templates;
  o["nodeCount"] = built.nodes;
  return o;
}

Answer import_profile(AppHandle& app, AppState& st, ImportProfileInput input) {
  return import_profile_text(app, st, input.text);
}

}  // namespace

util::Result<util::OJson> import_profile_text(AppHandle& app, AppState& st, const std::string& text) {
  auto imported = package_transfer::import_template_package(&app, st, text);
  if (!imported.ok()) return util::err(imported.error());
  util::OJson o = util::OJson::object();
  o["ok"] = true;
  o["templates"] = imported.value().templates;
  o["nodes"] = imported.value().nodes_added;
  // Errors reported here come with a package that was otherwise taken, so ok stays true beside
  // them; error is null when there were none.
  if (auto e = joined_errors(imported.value().errors)) o["error"] = *e;
  else o["error"] = nullptr;
  return o;
}

void register_template_package_commands(CommandTable& t) {
  t.add("export_profile", Mode::inline_call, export_profile, arg::state(), arg::named<ExportProfileInput>("input"));
  t.add_blocking("import_profile", "内部错误: ", import_profile, arg::app(), arg::state(),
                 arg::named<ImportProfileInput>("input"));
}

}  // namespace zephlin::commands::template_package
