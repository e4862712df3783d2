#pragma once
// Where the program and its files are.
#include <filesystem>
#include <optional>

#include "platform/env.hpp"
#include "util/result.hpp"

namespace zephlin::platform {

inline constexpr const char* kAppId = "cloud.zephlin.desktop";

// The running executable (/proc/self/exe).
util::Result<std::filesystem::path> own_executable();

// HOME, else the account's home folder from the user database.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env);

// XDG base folders; relative values are ignored, as the XDG rules require.
std::optional<std::filesystem::path> xdg_data_home(const EnvLookup& env);    // ~/.local/share
std::optional<std::filesystem::path> xdg_config_home(const EnvLookup& env);  // ~/.config
// $XDG_RUNTIME_DIR; nothing when it is unset or relative.
std::optional<std::filesystem::path> runtime_dir(const EnvLookup& env);

// <data home>/cloud.zephlin.desktop.
util::Result<std::filesystem::path> app_data_dir(const EnvLookup& env);

// The first symbolic link inside the data folder's subfolders (a subfolder that is one itself
// included), never followed; none when there is none. The program makes no links there, so one found
// was planted, and a process that read or wrote through it would reach wherever it points.
std::optional<std::filesystem::path> planted_link(const std::filesystem::path& data_dir);

// ZEPHLIN_KERNEL when set, else <exe dir>/vendor/sing-box/zephlin-core.
std::filesystem::path kernel_path(const EnvLookup& env, const std::filesystem::path& own_exe);

}  // namespace zephlin::platform
