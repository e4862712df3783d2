#pragma once
// The template package commands: export_profile and import_profile.
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::template_package {

// What import_profile (and a pull of a synced package) answers: the templates and nodes taken, and
// what could not be, joined, or null.
struct ProfileImported {
  bool ok = true;
  std::uint64_t templates = 0;
  std::uint64_t nodes = 0;
  std::optional<std::string> error;
};

void register_template_package_commands(CommandTable& table);
// What import_profile answers for a package text, or its failure text.
util::Result<ProfileImported> import_profile_text(AppHandle& app, AppState& state, const std::string& text);

}  // namespace zephlin::commands::template_package
