#pragma once
// The roles of the executable besides the desktop program: the kernel daemon, and the installer and
// remover of its system service.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zephlin::app {

// The folder after the first "--data-dir" that has one; else the default data folder.
std::filesystem::path data_dir_from_args(const std::vector<std::string>& args);

// "--core-daemon" (never returns), "--install-core-daemon", "--uninstall-core-daemon", tested in
// that order over all the arguments; the exit code of the role that ran, nothing for the desktop.
std::optional<int> run_daemon_roles(const std::vector<std::string>& args);

}  // namespace zephlin::app
