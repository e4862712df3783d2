#pragma once
// Makes every store-file write fail as if the temporary file could not be created (a read-only
// folder), until stopped or destroyed.
#include <cerrno>
#include <filesystem>

#include "util/store_file.hpp"

namespace zephlin::test {

class FailStoreWrites {
 public:
  explicit FailStoreWrites(int error = EACCES) {
    util::store_file::set_step_hook_for_testing([error](const std::filesystem::path&, util::store_file::Step step) {
      return step == util::store_file::Step::create_temporary ? error : 0;
    });
  }
  ~FailStoreWrites() { stop(); }
  FailStoreWrites(const FailStoreWrites&) = delete;
  FailStoreWrites& operator=(const FailStoreWrites&) = delete;
  void stop() { util::store_file::set_step_hook_for_testing({}); }
};

}  // namespace zephlin::test
