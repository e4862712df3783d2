/*
 * Each restart request is counted and its arguments kept before the result is chosen, so an
 * attempt shows even when `fail` makes it an error; otherwise `outcome` is returned, refused by
 * default.
 */
#pragma once
// An elevation prompt whose answer the test sets.
#include <optional>
#include <string>

#include "platform/elevation.hpp"

namespace zephlin::test {

class FakeElevation final : public platform::Elevation {
 public:
  util::Result<platform::ElevationOutcome> restart_elevated(const std::filesystem::path& exe, int old_pid) override {
    ++calls;
    last_exe = exe;
    last_pid = old_pid;
    if (fail) return util::err(*fail);
    return outcome;
  }
  platform::ElevationOutcome outcome = platform::ElevationOutcome::refused;
  std::optional<std::string> fail;
  int calls = 0;
  std::filesystem::path last_exe;
  int last_pid = 0;
};

}  // namespace zephlin::test
