#pragma once
// How much memory the program uses: its own process, its web views, the kernel and the rest it started.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/process_table.hpp"
#include "util/json.hpp"

namespace zephlin::tools {

struct MemoryBreakdown {
  std::uint64_t main = 0;
  std::uint64_t webview = 0;
  std::uint64_t kernel = 0;
  std::uint64_t others = 0;
};

// Sums the private bytes of self and all its descendants in `list`. The process with kernel_pid is the
// kernel; without one, a process named like the kernel is. Unmeasurable processes are left out.
MemoryBreakdown measure_tree(const std::vector<platform::ProcessEntry>& list, int self, std::optional<int> kernel_pid,
                             const std::function<std::optional<std::uint64_t>(int pid)>& private_bytes);

// In MiB.
struct MemoryDetails {
  double main = 0;
  double webview = 0;
  double kernel = 0;
  double others = 0;
};
struct MemoryUsage {
  double workingSetMb = 0;
  MemoryDetails details;
};

// The breakdown in MiB; daemon_mb (the daemon's kernel, outside the tree) is added to the kernel.
// Written as {"workingSetMb", "details": {"main", "webview", "kernel", "others"}}.
MemoryUsage memory_usage(const MemoryBreakdown& m, std::optional<double> daemon_mb);

}  // namespace zephlin::tools
