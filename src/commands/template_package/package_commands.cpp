#include "commands/template_package/package_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/table/command_table.hpp"
#include "control/package_transfer/package_transfer.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::template_package {

struct ExportProfileInput {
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

// export_profile's answer: the package text and what it holds.
struct ProfileExported {
  bool ok = true;
  std::string text;
  std::uint64_t templateCount = 0;
  std::uint64_t nodeCount = 0;
};

const util::rec::Table<ProfileExported>& record_table(const ProfileExported*) {
  using R = ProfileExported;
  namespace rec = util::rec;
  static const rec::Table<R> t{"ProfileExported", {rec::required("ok", &R::ok), rec::required("text", &R::text),
                                                   rec::required("templateCount", &R::templateCount),
                                                   rec::required("nodeCount", &R::nodeCount)}};
  return t;
}
const util::rec::Table<ProfileImported>& record_table(const ProfileImported*) {
  using R = ProfileImported;
  namespace rec = util::rec;
  static const rec::Table<R> t{"ProfileImported", {rec::required("ok", &R::ok), rec::required("templates", &R::templates),
                                                   rec::required("nodes", &R::nodes), rec::required("error", &R::error)}};
  return t;
}

namespace {

util::Result<ProfileExported> export_profile(AppState& st, ExportProfileInput input) {
  auto built = package_transfer::build_template_package(st, input.includeNodes);
  return ProfileExported{true, std::move(built.text), built.templates, built.nodes};
}

util::Result<ProfileImported> import_profile(AppHandle& app, AppState& st, ImportProfileInput input) {
  return import_profile_text(app, st, input.text);
}

}  // namespace

util::Result<ProfileImported> import_profile_text(AppHandle& app, AppState& st, const std::string& text) {
  auto imported = package_transfer::import_template_package(&app, st, text);
  if (!imported.ok()) return util::err(imported.error());
  return ProfileImported{true, imported.value().templates, imported.value().nodes_added,
                         joined_errors(imported.value().errors)};
}

void register_template_package_commands(CommandTable& t) {
  t.add("export_profile", Mode::inline_call, export_profile, arg::state(), arg::named<ExportProfileInput>("input"));
  t.add_blocking("import_profile", "内部错误: ", import_profile, arg::app(), arg::state(),
                 arg::named<ImportProfileInput>("input"));
}

}  // namespace zephlin::commands::template_package

ZEPHLIN_RECORD(zephlin::commands::template_package::ProfileImported);
