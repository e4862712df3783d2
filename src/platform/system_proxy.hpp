#pragma once
// The desktop's system proxy: pointed at a local proxy, read back so it can be restored exactly.
#include <cstdint>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::platform {

// What the desktop's proxy setting says now: whether a manual proxy is on, and its HTTP server as
// "host:port".
struct SystemProxyState {
  bool enabled = false;
  std::string server;
};

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual util::Result<SystemProxyState> state() = 0;
  // The current settings in a form restore() takes back unchanged.
  virtual util::Result<util::Json> read() = 0;
  // Points HTTP, HTTPS and SOCKS at host:port with the local bypass list.
  virtual util::Status apply(const std::string& host, std::uint16_t port) = 0;
  // Puts back exactly what read() returned.
  virtual util::Status restore(const util::Json& saved) = 0;
};

// Where no desktop proxy setting exists: every call fails with this text, never a false success.
class UnsupportedSystemProxy final : public SystemProxy {
 public:
  util::Result<SystemProxyState> state() override;
  util::Result<util::Json> read() override;
  util::Status apply(const std::string& host, std::uint16_t port) override;
  util::Status restore(const util::Json& saved) override;
};

inline constexpr const char* kNoSystemProxy = "此桌面没有可设置的系统代理（需要 GNOME 代理设置）";

}  // namespace zephlin::platform
