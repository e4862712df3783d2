#pragma once
// Running the daemon's installer with administrator rights.
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zephlin::platform {
class ProcessRunner;
}

namespace zephlin::daemon {

// Runs argv with administrator rights through pkexec (its own consent prompt) and waits. The
// program is given by absolute path and its arguments as they are: no shell, no script file.
util::Status run_elevated(platform::ProcessRunner& runner, const std::vector<std::string>& argv);

}  // namespace zephlin::daemon
