#include <iostream>

#include "app/roles.hpp"

namespace zephlin::app {

int run_daemon_role(Role role, const std::filesystem::path&, const std::filesystem::path&) {
  const char* prefix = role == Role::install_core_daemon     ? "[install-core-daemon] "
                       : role == Role::uninstall_core_daemon ? "[uninstall-core-daemon] "
                                                             : "[core-daemon] ";
  std::cerr << prefix << "the core daemon is not part of this build\n";
  return 2;
}

}  // namespace zephlin::app
