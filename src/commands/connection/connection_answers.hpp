#pragma once
// The answers of the connection commands; their field tables are in connection_answers.cpp.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/kernel_manager/kernel_manager.hpp"

namespace zephlin::commands::connection {

// The answers of the connection commands.
struct Disconnected {
  bool connected = false;
};
// reload_config's: "reason" says why nothing was reloaded.
struct Reloaded {
  bool ok = true;
  std::optional<std::string> reason;
  bool reloaded = false;
};
struct DnsRestored {
  bool ok = true;
  bool restored = true;
  std::string service;
};
struct TunCheck {
  bool active = false;
  std::string managed_by = "sing-box";
  std::string note = "TUN 状态需要运行中的 sing-box 配置或平台网络扩展反馈。";
  bool supported = true;
};
// Members in key order, as the answers always had them.
struct BlockedEvents {
  bool enabled = false;
  std::vector<kernel_manager::BlockedEvent> events;
  bool ok = true;
  std::uint64_t todayBlocked = 0;
};
struct BlockInspect {
  bool enabled = false;
  bool ok = true;
  bool reloaded = false;
};

}  // namespace zephlin::commands::connection
