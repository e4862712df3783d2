#pragma once
// The answer of the detection's start and status commands; its field table is in unlock_answers.cpp.
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/unlock_detector/unlock_job.hpp"

namespace zephlin::commands::unlock {

struct UnlockReply {
  bool ok = true;
  bool started = false;
  unlock_detector::UnlockJob job;
  std::vector<std::string> services;  // every service a detection probes
  std::optional<std::string> error;
};

}  // namespace zephlin::commands::unlock
