#pragma once
// Makes every store-file write fail as if the temporary file could not be created (a read-only
// folder, a full disk), until stopped or destroyed; given a file name, only the writes of that file.
#include <cerrno>
#include <filesystem>
#include <string>

#include "util/store_file.hpp"

namespace zephlin::test {

class FailStoreWrites {
 public:
  explicit FailStoreWrites(int error = EACCES, std::string only = {}) {
    util::store_file::set_step_hook_for_testing(
        [error, only = std::move(only)](const std::filesystem::path& path, util::store_file::Step step) {
          if (!only.empty() && path.filename() != only) return 0;
          return step == util::store_file::Step::create_temporary ? error : 0;
        });
  }
  ~FailStoreWrites() { stop(); }
  FailStoreWrites(const FailStoreWrites&) = delete;
  FailStoreWrites& operator=(const FailStoreWrites&) = delete;
  void stop() { util::store_file::set_step_hook_for_testing({}); }
};

}  // namespace zephlin::test
