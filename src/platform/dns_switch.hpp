#pragma once
// Per-interface DNS servers: pointed at the local kernel and put back as they were.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zephlin::platform {

class DnsSwitch {
 public:
  virtual ~DnsSwitch() = default;
  // The servers set on the interface itself (empty: it follows its network's defaults).
  virtual util::Result<std::vector<std::string>> read(const std::string& iface) = 0;
  // The tool's exit code; an error only when it could not be run.
  virtual util::Result<int> set(const std::string& iface, const std::vector<std::string>& servers) = 0;
  // Back to the network's own servers; the exit code as for set.
  virtual util::Result<int> revert(const std::string& iface) = 0;
  // The interface the default route leaves by; nothing when there is no default route.
  virtual std::optional<std::string> default_interface() = 0;
  virtual bool interface_exists(const std::string& iface) = 0;
};

// Where the system has no DNS setting to switch: every call says so.
class UnsupportedDns final : public DnsSwitch {
 public:
  util::Result<std::vector<std::string>> read(const std::string&) override { return util::err(kNoDns); }
  util::Result<int> set(const std::string&, const std::vector<std::string>&) override { return util::err(kNoDns); }
  util::Result<int> revert(const std::string&) override { return util::err(kNoDns); }
  std::optional<std::string> default_interface() override { return std::nullopt; }
  bool interface_exists(const std::string&) override { return false; }
  static constexpr const char* kNoDns = "此系统没有可切换的 DNS 设置";
};

// A network interface name: 1 to 15 of [A-Za-z0-9._-], not starting with "-".
bool valid_interface_name(const std::string& name);

// The interface of the IPv4 default route in the text of /proc/net/route: the up route to
// 0.0.0.0/0 of lowest metric, the first of equal ones.
std::optional<std::string> default_route_interface(std::string_view proc_net_route);

}  // namespace zephlin::platform
