#pragma once
// What the kernel's TUN inbound has put in place, read back from the system rather than inferred from
// the configuration: the device and the policy routing that sends traffic into it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zephlin::platform {

struct TunRouting {
  bool device = false;         // the interface exists and is up
  bool rules = false;          // a policy rule looks up a table that routes into the device
  bool default_route = false;  // that table holds a default route through the device
  bool active() const { return device && rules && default_route; }
};

class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // The state of the TUN device named interface and of the routes into it (IPv4 or IPv6).
  virtual TunRouting tun_routing(const std::string& interface) = 0;
  // Removes the policy rules a kernel's TUN inbound adds (priorities 9000-9099 that look up its table
  // 2022, send all but DNS to the main table's specific routes, jump, do nothing or refuse), as a
  // killed kernel leaves them; how many went. Needs
  // CAP_NET_ADMIN; without it nothing is removed.
  virtual int remove_tun_rules() = 0;
  // The interface of the main table's default route (IPv4 first, then IPv6): the machine's own way
  // out, which a TUN inbound's policy rules send everything around unless a socket is bound to it.
  // None without a default route.
  virtual std::optional<std::string> default_interface() = 0;
  // The hold of ours that keeps a TUN connection closed while its kernel is down: after the TUN
  // inbound's rules, every packet the kernel did not mark with `kernel_mark` is unreachable, IPv4
  // and IPv6, so an empty table 2022 (the kernel killed, restarting or failing) sends nothing out by
  // the plain interface. Kept when already there; true when both families hold.
  virtual bool hold(std::uint32_t kernel_mark) {
    (void)kernel_mark;
    return false;
  }
  // Takes every hold rule of ours away, whatever its mark; how many went.
  virtual int release_hold() { return 0; }
  // How many hold rules of ours are in place (two per family when whole).
  virtual int holds() { return 0; }
};

// The kernel's defaults for the policy rules and the table of its TUN inbound's auto_route.
inline constexpr unsigned kTunRuleFirst = 9000;
inline constexpr unsigned kTunRuleLast = 9099;
inline constexpr unsigned kTunTable = 2022;
// The hold's priorities (this and the next): past the inbound's last rule (its "nop" at 9010), ahead
// of the main table.
inline constexpr unsigned kHoldPriority = 9100;

// rtnetlink: links, rules and routes of the process's network namespace.
std::unique_ptr<RouteTable> make_netlink_route_table();

}  // namespace zephlin::platform
