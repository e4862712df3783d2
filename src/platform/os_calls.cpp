#include "platform/os_calls.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "util/store_file.hpp"

namespace zephlin::platform {
namespace fs = std::filesystem;

std::string os_error_text(int err) {
  char buf[256];
  // The GNU form returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

util::Status make_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return util::Status::success();
  std::vector<fs::path> missing;
  fs::path p = dir;
  while (!p.empty()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return util::err(p.string() + ": " + os_error_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return util::err(p.string() + ": " + os_error_text(errno));
    missing.push_back(p);
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: keep its mode
      return util::err(it->string() + ": " + os_error_text(errno));
    }
    // The umask must not change what was asked for.
    ::chmod(it->c_str(), mode);
  }
  return util::Status::success();
}

util::Result<std::string> read_file(const fs::path& path, bool* missing) {
  if (missing) *missing = false;
  auto r = util::store_file::read_bytes(path);
  switch (r.status) {
    case util::store_file::ReadStatus::ok:
      return std::move(r.text);
    case util::store_file::ReadStatus::missing:
      // A folder in the path that is a file is an error here, not an absent file.
      if (missing && r.code == ENOENT) {
        *missing = true;
        return std::string();
      }
      break;
    case util::store_file::ReadStatus::unreadable:
      break;
  }
  return util::err(path.string() + ": " + (r.code ? os_error_text(r.code) : r.error));
}

}  // namespace zephlin::platform

namespace zephlin::platform {

std::optional<std::string> host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

void release_free_memory() { ::malloc_trim(0); }

FreePagesReturn::FreePagesReturn(std::uint64_t slack, Resident resident)
    : slack_(slack), resident_(std::move(resident)), baseline_(resident_().value_or(0)) {}

bool FreePagesReturn::check() {
  std::lock_guard<std::mutex> g(m_);
  const auto now = resident_();
  if (!now || *now < baseline_ + slack_) {
    // Memory given back by other means lowers the mark too.
    if (now && *now < baseline_) baseline_ = *now;
    return false;
  }
  release_free_memory();
  baseline_ = resident_().value_or(0);
  return true;
}

void limit_allocator_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void fix_allocator_thresholds(std::size_t map_from, std::size_t trim_from) {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(map_from));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_from));
}

}  // namespace zephlin::platform
