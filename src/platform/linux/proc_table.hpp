#pragma once
// The process list read from /proc.
#include "platform/process_table.hpp"

namespace zephlin::platform {

class ProcTable final : public ProcessTable {
 public:
  std::vector<ProcessEntry> list() override;
  uid_t own_uid() override;
  util::Status signal(int pid, int sig) override;
  bool alive(int pid) override;
};

}  // namespace zephlin::platform
