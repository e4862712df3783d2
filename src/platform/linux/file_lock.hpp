#pragma once
// An exclusive flock on a lock file, held for one read-change-write of the file beside it.
#include <filesystem>
#include <optional>
#include <string>

namespace zephlin::platform {

// Waits for the lock; the file is made 0600 when missing. error() tells when it could not be taken.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const std::optional<std::string>& error() const { return error_; }

 private:
  int fd_ = -1;
  std::optional<std::string> error_;
};

}  // namespace zephlin::platform
