/*
 * Reduces the calling thread to at most three network capabilities and blocks later gains through
 * exec. keep_only_net_capabilities reads the current sets, drops the rest from the bounding set,
 * writes the reduced sets, raises them as ambient and finally reads them back to check the result.
 */
#include "platform/capabilities.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/os_calls.hpp"

namespace zephlin::platform {
namespace {

constexpr std::uint64_t kKeep =
    (1ULL << CAP_NET_ADMIN) | (1ULL << CAP_NET_RAW) | (1ULL << CAP_NET_BIND_SERVICE);

struct CapSets {
  std::uint64_t effective = 0, permitted = 0, inheritable = 0;
};

bool get_caps(CapSets& out) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  if (::syscall(SYS_capget, &h, d) != 0) return false;
  // The kernel passes 64 bits as two 32-bit halves: capability 38 is bit 6 of d[1].
  out.effective = d[0].effective | (std::uint64_t(d[1].effective) << 32);
  out.permitted = d[0].permitted | (std::uint64_t(d[1].permitted) << 32);
  out.inheritable = d[0].inheritable | (std::uint64_t(d[1].inheritable) << 32);
  return true;
}

bool set_caps(std::uint64_t caps) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  d[0].effective = d[0].permitted = d[0].inheritable = static_cast<std::uint32_t>(caps);
  d[1].effective = d[1].permitted = d[1].inheritable = static_cast<std::uint32_t>(caps >> 32);
  return ::syscall(SYS_capset, &h, d) == 0;
}

}  // namespace

util::Status keep_only_net_capabilities() {
  CapSets now;
  if (!get_caps(now)) return util::err("capget: " + os_error_text(errno));
  // An intersection, so nothing is requested that was not permitted already; without any of the
  // three the result is 0.
  const std::uint64_t kept = now.permitted & kKeep;
  if ((now.permitted & ~kKeep) != 0) {
    // Needs CAP_SETPCAP, which goes with the sets below.
    for (int cap = 0; cap < 64; ++cap) {
      if ((kKeep >> cap) & 1) continue;
      // EINVAL marks a number the running kernel does not know, since the loop runs past the last
      // defined capability.
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
        return util::err("bounding set: " + os_error_text(errno));
    }
  }
  if (!set_caps(kept)) return util::err("capset: " + os_error_text(errno));
  // An ambient capability must be both permitted and inheritable, so this has to follow set_caps.
  // Ambient ones are kept when an ordinary program is executed.
  for (int cap : {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE})
    if ((kept >> cap) & 1) (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return util::err("no_new_privs: " + os_error_text(errno));
  CapSets after;
  if (!get_caps(after) || ((after.permitted | after.effective) & ~kKeep) != 0)
    return util::err("capabilities beyond the network ones are still held");
  return {};
}

}  // namespace zephlin::platform
