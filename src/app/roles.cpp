/*
 * Turns the program's arguments into one role by exact whole-argument matches, and words the
 * refusal for a data folder in which the platform layer finds a planted link.
 */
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
  // Unknown arguments are no error: without one of the three flags the desktop starts.
  return Role::desktop;
}

std::optional<std::string> planted_link_refusal(const std::filesystem::path& data_dir) {
  if (auto link = platform::planted_link(data_dir)) return "数据文件夹中有符号链接，拒绝使用: " + link->string();
  return std::nullopt;
}

}  // namespace zephlin::app
