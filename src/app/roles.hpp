#pragma once
// Role selection: one executable is the kernel daemon, its installer and remover, or the desktop program.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zephlin::app {

enum class Role { core_daemon, install_core_daemon, uninstall_core_daemon, desktop };

// Exact, case-sensitive whole arguments, wherever they stand: "--core-daemon" wins over the
// installer, the installer over the remover.
Role select_role(const std::vector<std::string>& args);

// True when one argument is exactly flag.
bool has_flag(const std::vector<std::string>& args, const char* flag);

// Why a data folder with a link planted in its subfolders is not opened (none when it has none):
// each role that works on the folder (the desktop program, the invoker) says this and ends before it
// reads or writes anything there. The daemon checks its own folders itself.
std::optional<std::string> planted_link_refusal(const std::filesystem::path& data_dir);

}  // namespace zephlin::app
