#pragma once
// GNOME proxy settings (org.gnome.system.proxy) through the gsettings tool; the same code reaches
// dconf on a desktop and a keyfile backend in tests.
#include "platform/system_proxy.hpp"

namespace zephlin::platform {

// An unknown schema (no GNOME settings installed) fails with kNoSystemProxy.
class GSettingsProxy final : public SystemProxy {
 public:
  util::Result<util::Json> read() override;
  util::Result<SystemProxyState> state() override;
  util::Status apply(const std::string& host, std::uint16_t port) override;
  util::Status restore(const util::Json& saved) override;
};

}  // namespace zephlin::platform
