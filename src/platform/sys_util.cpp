/*
 * Wraps POSIX file calls so that failures come back as error values carrying the system's text,
 * prefixed with the path concerned. Folder creation looks upwards for the first existing ancestor
 * and then builds downwards. Replacing a file goes through a temporary one, so readers of the path
 * see the old content or the new, never a part. The errno value is saved or turned into text
 * before any cleanup call, which could overwrite it. The UTF-8 check stands apart and touches no
 * file.
 */
#include "platform/sys_util.hpp"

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
  // Collects missing folders deepest first: for /a/b/c with only /a present, the list is /a/b/c,
  // /a/b, and the reverse walk below creates /a/b before /a/b/c.
  while (!p.empty()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return util::err(p.string() + ": " + os_error_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return util::err(p.string() + ": " + os_error_text(errno));
    missing.push_back(p);
    fs::path parent = p.parent_path();
    // The root is its own parent, so this ends the climb; a relative path ends with an empty
    // parent instead.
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

namespace {
util::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(os_error_text(errno));
    }
    // A write may take fewer bytes than offered; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return util::Status::success();
}
}  // namespace

util::Status replace_file(const fs::path& path, std::string_view content, mode_t mode) {
  fs::path dir = path.parent_path();
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  std::string tmpl = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp creates the file 0600, so nothing wider is ever visible.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return util::err(path.string() + ": " + os_error_text(errno));
  // The text is built by the caller before close and unlink run, so it still describes the
  // original failure.
  auto fail = [&](std::string text) -> util::Status {
    ::close(fd);
    ::unlink(name.data());
    return util::err(path.string() + ": " + text);
  };
  if (::fchmod(fd, mode) != 0) return fail(os_error_text(errno));
  if (auto st = write_all(fd, content); !st) return fail(st.error());
  // The content must reach the disk before the rename, or a crash could leave the new name on
  // incomplete data.
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  // From here on fail is not used: it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(name.data());
    return util::err(path.string() + ": " + os_error_text(e));
  }
  if (::rename(name.data(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(name.data());
    return util::err(path.string() + ": " + os_error_text(e));
  }
  // Flushing the folder makes the rename itself durable. The file is already replaced by now, so a
  // failure here is not reported.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return util::Status::success();
}

util::Result<std::string> read_file(const fs::path& path, bool* missing) {
  if (missing) *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A caller that passes no missing pointer gets an absent file as an error.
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

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    // C0 and C1 could only begin overlong forms, so two-byte sequences start at C2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace zephlin::platform
