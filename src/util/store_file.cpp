#include "util/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "util/json_limits.hpp"
#include "util/json_text.hpp"

namespace zephlin::util::store_file {
namespace fs = std::filesystem;

ReadResult read(const fs::path& path) {
  ReadResult r;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    r.status = ReadStatus::missing;
    return r;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.status = ReadStatus::unreadable;
    r.error = std::strerror(errno);
    return r;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    r.status = ReadStatus::unreadable;
    r.error = "read failed";
    return r;
  }
  r.text = std::move(ss).str();
  if (!jsontext::is_valid_utf8(r.text)) {
    r.status = ReadStatus::unreadable;
    r.error = "stream did not contain valid UTF-8";
    r.text.clear();
    return r;
  }
  r.status = ReadStatus::ok;
  return r;
}

namespace {
// Writers of one file share its temporary name, so they take turns.
std::mutex& path_mutex(const fs::path& path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard<std::mutex> g(table_mutex);
  auto& m = table[fs::absolute(path).lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}
}  // namespace

Status write(const fs::path& path, std::string_view text) {
  // A file the readers would refuse is never written: the one in place stays readable.
  if (find_too_deep(text)) return err(too_deep_message());
  std::lock_guard<std::mutex> turn(path_mutex(path));
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return err(ec.message());
  }
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err(std::strerror(errno));
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = std::strerror(errno);
      ::close(fd);
      return err(e);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return err(e);
  }
  if (::close(fd) != 0) return err(std::strerror(errno));
  fs::rename(tmp, path, ec);
  if (ec) return err(ec.message());
  return Status::success();
}

std::optional<fs::path> set_aside(const fs::path& path, std::string_view why, Logger& log) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  fs::path target = path;
  target += std::string(".corrupt-") + stamp;
  std::error_code ec;
  for (int i = 1; fs::exists(target, ec) && i < 1000; ++i) {
    target = path;
    target += std::string(".corrupt-") + stamp + "-" + std::to_string(i);
  }
  fs::rename(path, target, ec);
  if (ec) {
    log.warn("could not move unreadable store file " + path.string() + " aside: " + ec.message());
    return std::nullopt;
  }
  log.warn("store file " + path.filename().string() + " could not be read (" + std::string(why) + "); kept as " +
           target.filename().string());
  return target;
}

}  // namespace zephlin::util::store_file
