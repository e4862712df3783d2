#include "app/roles.hpp"

#include "platform/paths.hpp"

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

std::filesystem::path default_daemon_data_dir(const platform::EnvLookup& env) {
  auto d = platform::app_data_dir(env);
  return d.ok() ? *d : std::filesystem::path(".");
}

std::filesystem::path data_dir_from_args(const std::vector<std::string>& args, const platform::EnvLookup& env) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--data-dir") return args[i + 1];
  return default_daemon_data_dir(env);
}

std::filesystem::path own_exe_path() {
  auto e = platform::own_executable();
  return e.ok() ? *e : std::filesystem::path("zephlin");
}

}  // namespace zephlin::app
