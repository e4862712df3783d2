#pragma once
// Small file-system and error-text helpers shared by the Linux implementations.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/result.hpp"

namespace zephlin::platform {

// The system's text for an errno value followed by " (os error N)".
std::string os_error_text(int err);

// Creates the missing folders of `dir` one by one with `mode`; existing folders keep theirs.
util::Status make_dirs(const std::filesystem::path& dir, mode_t mode);

// Replaces `path` by a file holding `content`: written to a temporary file beside it that has
// `mode` from its creation, flushed to disk, then renamed over the old one.
util::Status replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Whole-file read. ENOENT is reported through `missing` instead of an error.
util::Result<std::string> read_file(const std::filesystem::path& path, bool* missing);

bool is_valid_utf8(std::string_view s);

}  // namespace zephlin::platform
