#pragma once
// The answers of the kernel commands; their field tables are in kernel_answers.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/kernel_manager/kernel_manager.hpp"

namespace zephlin::commands::kernel {

struct KernelLogs {
  std::vector<kernel_manager::LogEntry> entries;
};
struct CoreVersion {
  std::string core = "sing-box";
  std::optional<std::string> version;  // null when no kernel answered
};
struct CoreSnapshot {
  std::uint64_t v = 0;
  std::string at;
  std::string by;
};
struct CoreInfo {
  CoreVersion core;
  std::string binary;
  std::vector<CoreSnapshot> snapshots;
};
struct DaemonInstalled {
  bool ok = true;
  std::optional<bool> reloaded;
};
struct DaemonStatus {
  bool installed = false;
  bool running = false;
  bool disabled = false;
  std::optional<std::uint32_t> pid;
};
// restart_as_admin's: which way the daemon took over TUN.
struct TunDaemon {
  bool ok = true;
  std::string daemon;  // "none" (the program is elevated already), "started" or "installed"
  std::string message;
  std::optional<bool> reloaded;  // absent when nothing was re-applied
};

}  // namespace zephlin::commands::kernel
