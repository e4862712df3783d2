#pragma once
// Elevation and adapter questions of kernel control.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zephlin::platform {
class ProcessRunner;
}

namespace zephlin::winsys {

// Effective uid 0, or CAP_NET_ADMIN in the effective set.
bool is_elevated();

// Runs argv with administrator rights through pkexec (its own consent prompt) and waits. The
// program is given by absolute path and its arguments as they are: no shell, no script file.
util::Status run_elevated(platform::ProcessRunner& runner, const std::vector<std::string>& argv);

// Tunnels, VPNs, hypervisors, loopback and the like, by a substring of the lower-cased name.
bool is_virtual_adapter(std::string_view name);

}  // namespace zephlin::winsys
