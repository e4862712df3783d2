#pragma once
// Role selection: one executable is the kernel daemon, its installer and remover, or the desktop program.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.hpp"

namespace zephlin::app {

enum class Role { core_daemon, install_core_daemon, uninstall_core_daemon, desktop };

// Exact, case-sensitive whole arguments, wherever they stand: "--core-daemon" wins over the
// installer, the installer over the remover.
Role select_role(const std::vector<std::string>& args);

// The argument after the first "--data-dir" that has one; else the daemon's default folder.
std::filesystem::path data_dir_from_args(const std::vector<std::string>& args, const platform::EnvLookup& env);
// $XDG_DATA_HOME/cloud.zephlin.desktop, or "." when it cannot be told.
std::filesystem::path default_daemon_data_dir(const platform::EnvLookup& env);

// The running executable, or "zephlin" when it cannot be told.
std::filesystem::path own_exe_path();

// True when args hold exactly "--minimized".
bool has_flag(const std::vector<std::string>& args, const char* flag);

// The daemon's three roles, each ending the process with its exit code. The daemon's module fills
// this in; until then each role says that the daemon is not part of this build.
int run_daemon_role(Role role, const std::filesystem::path& data_dir, const std::filesystem::path& exe);

}  // namespace zephlin::app
