#include "platform/linux/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/store_file.hpp"

namespace zephlin::platform {
namespace {

// "pid 1234, zephlin-invoke" from the holder's file, or what is known when it cannot be read.
std::string holder_of(int fd) {
  char buf[256];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "未知进程";
  std::string text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The file holds "<pid> <role>": only printable text is shown.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  const std::size_t space = text.find(' ');
  if (space == std::string::npos) return "pid " + text;
  return "pid " + text.substr(0, space) + "，" + text.substr(space + 1);
}

}  // namespace

util::Result<FolderLock> FolderLock::acquire(const std::filesystem::path& folder, std::string_view role,
                                             std::string_view file) {
  if (auto st = util::store_file::make_private_folder(folder); !st.ok())
    return util::err("无法创建数据目录 " + folder.string() + ": " + st.error());
  const std::filesystem::path path = folder / file;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return util::err("无法打开数据目录锁 " + path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    std::string why = e == EWOULDBLOCK ? "数据目录正被另一个进程使用（" + holder_of(fd) + "）: " + folder.string()
                                        : "无法锁定数据目录 " + folder.string() + ": " + std::strerror(e);
    ::close(fd);
    return util::err(std::move(why));
  }
  // Ours now: the holder's name replaces whatever an ended process left.
  const std::string text = std::to_string(::getpid()) + " " + std::string(role) + "\n";
  // Should this fail, the lock still holds; only a second process's message is poorer.
  if (::ftruncate(fd, 0) == 0) (void)util::store_file::write_fully(fd, text);
  return FolderLock(fd);
}

FolderLock::FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zephlin::platform
