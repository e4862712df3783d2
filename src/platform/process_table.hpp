#pragma once
// The system's process list, and signals to processes that are not our children.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "util/result.hpp"

namespace zephlin::platform {

struct ProcessEntry {
  int pid = 0;
  uid_t uid = 0;           // real uid
  std::string exe;         // full executable path; empty when it cannot be read
  std::string name;        // the short command name
  int ppid = 0;            // the parent's id; 0 when unknown
  // Its command line, argument 0 first; filled by list_images and entry only (empty when unreadable).
  std::vector<std::string> args;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::vector<ProcessEntry> list() = 0;
  // The entries whose executable path (empty when unreadable) `image_wanted` accepts; a table may
  // skip reading anything else of the processes it refuses.
  virtual std::vector<ProcessEntry> list_images(const std::function<bool(const std::string& exe)>& image_wanted) {
    std::vector<ProcessEntry> out;
    for (auto& e : list())
      if (image_wanted(e.exe)) out.push_back(std::move(e));
    return out;
  }
  // The process root and every process below it; a table may skip reading the other processes beyond
  // their parent's id.
  virtual std::vector<ProcessEntry> tree(int root) {
    std::vector<ProcessEntry> all = list(), out;
    std::vector<int> wanted = {root};
    for (std::size_t i = 0; i < wanted.size(); ++i)
      for (const auto& e : all)
        if (e.ppid == wanted[i] && e.pid != root) wanted.push_back(e.pid);
    for (auto& e : all)
      for (int w : wanted)
        if (e.pid == w) {
          out.push_back(std::move(e));
          break;
        }
    return out;
  }
  // One process by id (a zombie counts as gone); the table's own list when not overridden.
  virtual std::optional<ProcessEntry> entry(int pid) {
    for (auto& e : list())
      if (e.pid == pid) return std::move(e);
    return std::nullopt;
  }
  // Memory of its own (anonymous resident bytes), when it can be read.
  virtual std::optional<std::uint64_t> private_bytes(int /*pid*/) { return std::nullopt; }
  virtual uid_t own_uid() = 0;
  // This process's own id.
  virtual int own_pid() { return static_cast<int>(::getpid()); }
  // Signals a process; callers verify its path and uid first.
  virtual util::Status signal(int pid, int sig) = 0;
  // True while the process exists (a zombie counts as gone).
  virtual bool alive(int pid) = 0;
};

// Effective uid 0, or CAP_NET_ADMIN in the effective set.
bool process_is_elevated();

}  // namespace zephlin::platform
