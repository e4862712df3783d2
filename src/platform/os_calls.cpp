#include "platform/os_calls.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missing) {
      *missing = true;
      return std::string();
    }
    return util::err(path.string() + ": " + os_error_text(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return util::err(path.string() + ": " + os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zephlin::platform

namespace zephlin::platform {

std::optional<std::string> host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

}  // namespace zephlin::platform
