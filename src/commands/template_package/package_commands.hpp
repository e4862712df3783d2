#pragma once
// The template package commands: export_profile and import_profile.
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::template_package {

void register_template_package_commands(CommandTable& table);
// What import_profile answers for a package text, or its failure text.
util::Result<util::OJson> import_profile_text(AppHandle& app, AppState& state, const std::string& text);

}  // namespace zephlin::commands::template_package
