#pragma once
// Elevation through pkexec with a fixed argument vector. The elevated program, started with
// "--elevated-restart-of PID", prints kElevatedReady on its standard output first, which tells
// this side that the prompt was accepted; pkexec ending without it means refused.
#include <map>
#include <string>

#include "platform/elevation.hpp"

namespace zephlin::platform {

inline constexpr const char* kElevatedRestartFlag = "--elevated-restart-of";
inline constexpr const char* kElevatedReady = "zephlin elevated";

class PkexecElevation final : public Elevation {
 public:
  // display_env: the display variables handed through to the elevated program (pkexec clears the
  // environment), such as DISPLAY and XAUTHORITY; values with control characters are dropped.
  explicit PkexecElevation(std::map<std::string, std::string> display_env, std::string pkexec = "pkexec");
  util::Result<ElevationOutcome> restart_elevated(const std::filesystem::path& exe, int old_pid) override;

 private:
  std::map<std::string, std::string> env_;
  std::string pkexec_;
};

}  // namespace zephlin::platform
