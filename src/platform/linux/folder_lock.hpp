#pragma once
// One process writes a data folder at a time: an exclusive flock on "<folder>/zephlin.lock", held
// for the life of the process (the kernel lets it go when the process ends, also at a kill). The
// file names the holder, so a second process can say who has the folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zephlin::platform {

inline constexpr const char* kFolderLockFile = "zephlin.lock";

class FolderLock {
 public:
  // Takes the folder's lock for this process, as role (the desktop program, the invoker). Fails with
  // a message naming the holder's pid and role when another process has it.
  static util::Result<FolderLock> acquire(const std::filesystem::path& folder, std::string_view role);
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zephlin::platform
