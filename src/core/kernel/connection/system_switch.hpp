#pragma once
// The system proxy and per-interface DNS as the program changes them. Before the first change the
// values found are recorded in the runtime folder; clearing puts exactly those back and does nothing
// when the program changed nothing; a record left by a run that ended uncleanly is restored at start.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/system_proxy.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::platform {
class SystemProxy;
class DnsSwitch;
}  // namespace zephlin::platform

namespace zephlin::connection {

inline constexpr const char* kProxyApplied = "Linux GNOME proxy applied";
inline constexpr const char* kProxyCleared = "Linux GNOME proxy cleared";
inline constexpr const char* kDnsApplied = "linux DNS applied";
inline constexpr const char* kDnsCleared = "linux DNS cleared";

// A host name (letters, digits, "-" and "." in labels of 1 to 63) or an IP address.
bool valid_proxy_host(const std::string& host);

class SystemSwitch {
 public:
  // runtime_dir empty: nothing is recorded and nothing can be restored.
  SystemSwitch(std::shared_ptr<platform::SystemProxy> proxy, std::shared_ptr<platform::DnsSwitch> dns,
               std::filesystem::path runtime_dir);

  util::Result<std::string> apply_system_proxy(const std::string& host, std::uint16_t port);
  util::Result<std::string> clear_system_proxy();
  // What the desktop's proxy setting says now (read only).
  util::Result<platform::SystemProxyState> proxy_state();
  util::Result<std::string> configure_dns(const std::string& server, const std::string& service);
  // Why the DNS cannot be switched on this interface, in the user's words; nothing when it can.
  std::optional<std::string> dns_interface_problem(const std::string& service);
  util::Result<std::string> clear_dns(const std::string& service);
  // The interface of the default route, whose DNS is switched when no interface is set.
  std::optional<std::string> default_dns_interface();

  // True when a record of changed values exists (the last run did not put them back).
  bool has_record();
  // Puts back everything recorded; the record goes once all is restored.
  util::Status restore_all();

  std::filesystem::path record_path() const { return runtime_dir_ / "system-restore.json"; }

 private:
  util::Json load();
  util::Status save(const util::Json& record);

  std::shared_ptr<platform::SystemProxy> proxy_;
  std::shared_ptr<platform::DnsSwitch> dns_;
  std::filesystem::path runtime_dir_;
  std::mutex m_;
};

}  // namespace zephlin::connection
