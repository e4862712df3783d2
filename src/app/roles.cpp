#include "app/roles.hpp"

namespace zephlin::app {

bool has_flag(const std::vector<std::string>& args, const char* flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

Role select_role(const std::vector<std::string>& args) {
  if (has_flag(args, "--core-daemon")) return Role::core_daemon;
  if (has_flag(args, "--install-core-daemon")) return Role::install_core_daemon;
  if (has_flag(args, "--uninstall-core-daemon")) return Role::uninstall_core_daemon;
  return Role::desktop;
}

}  // namespace zephlin::app
