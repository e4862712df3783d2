#pragma once
// What the fuzz targets share: a private scratch folder and a check that turns a broken promise of
// the code under test into a finding.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace zephlin::fuzz {

// One folder per process, removed at exit: under TMPDIR when it is set (scripts/fuzz sets it), else in
// memory (/dev/shm) where there is such a file system, since the stores sync every write and a disk's
// syncs would set the pace, else under the system temporary folder.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    const bool in_memory = std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0;
    std::string tmpl = ((in_memory ? shm : std::filesystem::temp_directory_path()) / "zephlin-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

inline void expect(bool ok, std::string_view what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "broken promise: %.*s\n%.*s\n", int(what.size()), what.data(), int(detail.size()),
               detail.data());
  std::abort();
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zephlin::fuzz
