#pragma once
// The one way store files are read and written: written to "<name>.tmp" beside the file and renamed
// over it; a file that exists but cannot be read is moved aside before anything can overwrite it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/log.hpp"
#include "util/result.hpp"

namespace zephlin::util::store_file {

enum class ReadStatus { missing, ok, unreadable };

struct ReadResult {
  ReadStatus status = ReadStatus::missing;
  std::string text;   // ok: the whole file, valid UTF-8
  std::string error;  // unreadable: why
};

// Reads the whole file as UTF-8 text.
ReadResult read(const std::filesystem::path& path);

// Creates missing parent folders, writes "<path>.tmp", flushes it and renames it over path.
// Errors are the bare system text; a JSON text nested deeper than the readers take is refused.
Status write(const std::filesystem::path& path, std::string_view text);

// Renames path to "<name>.corrupt-<UTC stamp>" and warns; returns the new path.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view why,
                                               Logger& log);

// Reads path and hands its text to parse (text -> Result<T>). A missing file gives nullopt; a file that
// cannot be read or parsed is set aside and gives nullopt, so the caller starts empty without losing it.
template <class T, class Parse>
std::optional<T> load(const std::filesystem::path& path, Parse&& parse, Logger& log) {
  ReadResult r = read(path);
  if (r.status == ReadStatus::missing) return std::nullopt;
  if (r.status == ReadStatus::unreadable) {
    set_aside(path, r.error, log);
    return std::nullopt;
  }
  Result<T> parsed = parse(std::string_view(r.text));
  if (!parsed.ok()) {
    set_aside(path, parsed.error(), log);
    return std::nullopt;
  }
  return std::move(parsed).value();
}

}  // namespace zephlin::util::store_file
