#pragma once
// The Linux process runner.
#include "platform/process_runner.hpp"

namespace zephlin::platform {

// posix_spawn; a name without "/" is looked up in PATH. Children get their own process group,
// default signal handling and no inherited descriptors besides the three standard ones.
class PosixProcessRunner final : public ProcessRunner {
 public:
  util::Result<ProcessOutput> run(const std::vector<std::string>& argv, const RunOptions& options) override;
  util::Result<std::unique_ptr<ChildProcess>> spawn(const std::vector<std::string>& argv,
                                                    const SpawnOptions& options) override;
};

}  // namespace zephlin::platform
