/*
 * Splits the program's memory use into four groups by walking the process tree down from its own
 * pid. measure_tree indexes the process list, collects the descendants breadth-first, then adds
 * the private bytes of each measurable one to the group classify picks; memory_usage turns these
 * byte sums into MiB. The caller supplies the process list and the way to measure a process.
 */
#include "core/diagnostics/tools/memory.hpp"

#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include "util/record.hpp"
#include "util/record_define.hpp"
#include "util/text/ascii.hpp"

namespace zephlin::tools {
namespace {

enum class Kind { main, webview, kernel, others };

// Only the file name of the executable is used, so a directory called "sing-box" in its path does
// not make a process the kernel.
std::string lower_name(const platform::ProcessEntry& e) {
  const std::string base = e.exe.empty() ? e.name : std::filesystem::path(e.exe).filename().string();
  return util::text::ascii_lowered(base);
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The order decides: the own pid wins over any name. Once kernel_pid is known, names no longer
// make a kernel, so a second process called "sing-box" falls to others.
Kind classify(int pid, const platform::ProcessEntry* e, int self, std::optional<int> kernel_pid) {
  if (pid == self) return Kind::main;
  const std::string name = e ? lower_name(*e) : std::string();
  if (kernel_pid) {
    if (pid == *kernel_pid) return Kind::kernel;
    if (name.empty()) return Kind::others;
  } else {
    if (name.empty()) return Kind::others;
    if (contains(name, "zephlin-core") || contains(name, "sing-box")) return Kind::kernel;
  }
  // The window's page and network processes (WebKitGTK's).
  if (contains(name, "webkit")) return Kind::webview;
  return Kind::others;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

}  // namespace

MemoryBreakdown measure_tree(const std::vector<platform::ProcessEntry>& list, int self, std::optional<int> kernel_pid,
                             const std::function<std::optional<std::uint64_t>(int)>& private_bytes) {
  std::map<int, const platform::ProcessEntry*> by_pid;
  std::multimap<int, int> children;
  for (const auto& e : list) {
    by_pid[e.pid] = &e;
    children.emplace(e.ppid, e.pid);
  }
  std::set<int> visited;
  std::deque<int> queue{self};
  while (!queue.empty()) {
    const int pid = queue.front();
    queue.pop_front();
    // A pid seen before is skipped, so a parent loop or a repeated entry in the list neither keeps
    // the walk running nor counts a process twice.
    if (!visited.insert(pid).second) continue;
    auto [lo, hi] = children.equal_range(pid);
    for (auto it = lo; it != hi; ++it) queue.push_back(it->second);
  }
  MemoryBreakdown m;
  for (int pid : visited) {
    auto bytes = private_bytes(pid);
    if (!bytes) continue;
    // self is visited even when the list lacks it; classify then gets a null entry and still
    // answers main from the pid.
    auto it = by_pid.find(pid);
    switch (classify(pid, it == by_pid.end() ? nullptr : it->second, self, kernel_pid)) {
      case Kind::main: m.main += *bytes; break;
      case Kind::webview: m.webview += *bytes; break;
      case Kind::kernel: m.kernel += *bytes; break;
      case Kind::others: m.others += *bytes; break;
    }
  }
  return m;
}

const util::rec::Table<MemoryDetails>& record_table(const MemoryDetails*) {
  using R = MemoryDetails;
  namespace r = util::rec;
  static const r::Table<R> t{"MemoryDetails", {r::required("main", &R::main), r::required("webview", &R::webview),
                                               r::required("kernel", &R::kernel), r::required("others", &R::others)}};
  return t;
}
const util::rec::Table<MemoryUsage>& record_table(const MemoryUsage*) {
  using R = MemoryUsage;
  namespace r = util::rec;
  static const r::Table<R> t{"MemoryUsage", {r::required("workingSetMb", &R::workingSetMb), r::required("details", &R::details)}};
  return t;
}

MemoryUsage memory_usage(const MemoryBreakdown& m, std::optional<double> daemon_mb) {
  // Goes into both the total and the kernel share, so the four parts still add up to the total: a
  // kernel of 10 MiB with a daemon of 30 shows as 40.
  const double extra = daemon_mb.value_or(0.0);
  return MemoryUsage{mib(m.main + m.webview + m.kernel + m.others) + extra,
                     MemoryDetails{mib(m.main), mib(m.webview), mib(m.kernel) + extra, mib(m.others)}};
}

}  // namespace zephlin::tools

ZEPHLIN_RECORD(zephlin::tools::MemoryUsage);
