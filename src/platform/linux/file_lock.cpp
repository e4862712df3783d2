/*
 * Opens or creates the lock file and blocks until flock grants it exclusively, retrying when a
 * signal interrupts the wait; the descriptor stays open until destruction, which gives the lock
 * up.
 */
#include "platform/linux/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_calls.hpp"

namespace zephlin::platform {

FileLock::FileLock(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    error_ = os_error_text(errno);
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error_ = os_error_text(errno);
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zephlin::platform
