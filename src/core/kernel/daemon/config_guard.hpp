#pragma once
// What the daemon's kernel may be asked to do: it holds network privileges, so a configuration
// that writes outside the data folder, runs another program or changes the firewall is refused.
#include <filesystem>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::daemon {

// Refuses a configuration that would have the kernel write outside `folder` (its log file, cache
// file, downloaded panel, ACME, Tor, Tailscale and DERP state, the SSM API cache, the Claude and
// OpenAI relays' credentials and usage files) or run another program (Tor's executable). Relative
// paths resolve against `base`, the kernel's working folder.
util::Status writes_stay_inside(const util::Json& config, const std::filesystem::path& folder,
                                const std::filesystem::path& base);
// Refuses a TUN inbound with auto_redirect (nftables or iptables rules of the kernel's own).
util::Status changes_no_firewall(const util::Json& config);
// Both.
util::Status daemon_may_run(const util::Json& config, const std::filesystem::path& folder,
                            const std::filesystem::path& base);

}  // namespace zephlin::daemon
