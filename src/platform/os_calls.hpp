#pragma once
// Thin wrappers over the system calls the Linux code shares: errno texts, folders made with a mode,
// whole-file reads and the host name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/result.hpp"

namespace zephlin::platform {

// The system's text for an errno value followed by " (os error N)".
std::string os_error_text(int err);

// Creates the missing folders of `dir` one by one with `mode`; existing folders keep theirs.
util::Status make_dirs(const std::filesystem::path& dir, mode_t mode);

// Whole-file read. ENOENT is reported through `missing` instead of an error.
util::Result<std::string> read_file(const std::filesystem::path& path, bool* missing);

// This computer's host name, or nothing when the system gives none.
std::optional<std::string> host_name();

}  // namespace zephlin::platform
