#pragma once
// The system's process list, and signals to processes that are not our children.
#include <string>
#include <sys/types.h>
#include <vector>

#include "util/result.hpp"

namespace zephlin::platform {

struct ProcessEntry {
  int pid = 0;
  uid_t uid = 0;           // real uid
  std::string exe;         // full executable path; empty when it cannot be read
  std::string name;        // the short command name
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::vector<ProcessEntry> list() = 0;
  virtual uid_t own_uid() = 0;
  // Signals a process; callers verify its path and uid first.
  virtual util::Status signal(int pid, int sig) = 0;
  // True while the process exists (a zombie counts as gone).
  virtual bool alive(int pid) = 0;
};

// Effective uid 0, or CAP_NET_ADMIN in the effective set.
bool process_is_elevated();

}  // namespace zephlin::platform
