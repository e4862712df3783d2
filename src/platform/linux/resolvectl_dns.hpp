/*
 * Declares a DnsSwitch whose commands go through a shared ProcessRunner; the runner is needed by
 * read(), set() and revert(), while the two interface lookups do without it.
 */
#pragma once
// DNS switching through systemd-resolved's resolvectl.
#include <memory>

#include "platform/dns_switch.hpp"

namespace zephlin::platform {

// Enough for the shared_ptr member; the source includes the full type.
class ProcessRunner;

class ResolvectlDns final : public DnsSwitch {
 public:
  explicit ResolvectlDns(std::shared_ptr<ProcessRunner> runner);
  util::Result<std::vector<std::string>> read(const std::string& iface) override;
  util::Result<int> set(const std::string& iface, const std::vector<std::string>& servers) override;
  util::Result<int> revert(const std::string& iface) override;
  std::optional<std::string> default_interface() override;
  bool interface_exists(const std::string& iface) override;

 private:
  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace zephlin::platform
