#pragma once
// The process list read from /proc.
#include "platform/process_table.hpp"

namespace zephlin::platform {

class ProcTable final : public ProcessTable {
 public:
  std::vector<ProcessEntry> list() override;
  // Reads only the executable link of the processes it refuses.
  std::vector<ProcessEntry> list_images(const std::function<bool(const std::string& exe)>& image_wanted) override;
  // Reads only the parent's id (from /proc/<pid>/stat) of the processes outside the tree.
  std::vector<ProcessEntry> tree(int root) override;
  std::optional<ProcessEntry> entry(int pid) override;
  std::optional<std::uint64_t> private_bytes(int pid) override;
  uid_t own_uid() override;
  util::Status signal(int pid, int sig) override;
  bool alive(int pid) override;
};

}  // namespace zephlin::platform
