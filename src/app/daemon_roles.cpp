#include "app/daemon_roles.hpp"

#include <iostream>

#include "app/roles.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"

namespace zephlin::app {

std::filesystem::path data_dir_from_args(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--data-dir") return args[i + 1];
  auto d = platform::app_data_dir(platform::process_env());
  return d.ok() ? *d : std::filesystem::path(".");
}

// The daemon's module takes this file's place; until then each role says that it is not built.
std::optional<int> run_daemon_roles(const std::vector<std::string>& args) {
  switch (select_role(args)) {
    case Role::desktop:
      return std::nullopt;
    case Role::core_daemon:
      std::cerr << "[core-daemon] the core daemon is not part of this build\n";
      return 2;
    case Role::install_core_daemon:
      std::cerr << "[install-core-daemon] the core daemon is not part of this build\n";
      return 2;
    case Role::uninstall_core_daemon:
      std::cerr << "[uninstall-core-daemon] the core daemon is not part of this build\n";
      return 2;
  }
  return std::nullopt;
}

}  // namespace zephlin::app
