#pragma once
// Starting the program again with administrator rights.
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace zephlin::platform {

enum class ElevationOutcome { started, refused };

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Starts exe elevated, told to wait for the process old_pid to end first. Blocks until the user
  // has answered the prompt. An error: the elevation helper could not be started.
  virtual util::Result<ElevationOutcome> restart_elevated(const std::filesystem::path& exe, int old_pid) = 0;
};

}  // namespace zephlin::platform
