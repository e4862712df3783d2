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
// The daemon's own, in the runtime folder: the program it serves holds the folder's lock meanwhile.
inline constexpr const char* kDaemonLockFile = "daemon.lock";

class FolderLock {
 public:
  // Takes the folder's lock (the lock file `file` in it) for this process, as role (the desktop
  // program, the invoker, the daemon). Fails with a message naming the holder's pid and role when
  // another process has it.
  static util::Result<FolderLock> acquire(const std::filesystem::path& folder, std::string_view role,
                                          std::string_view file = kFolderLockFile);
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
