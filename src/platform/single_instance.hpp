#pragma once
// One running desktop instance per user: a later launch hands over to the first one.
#include <functional>

#include "util/result.hpp"

namespace zephlin::platform {

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // True: this process is the first; on_second runs (on a thread of the guard) at every later
  // launch. False: another instance runs and has been told about this launch.
  virtual util::Result<bool> acquire(std::function<void()> on_second) = 0;
};

}  // namespace zephlin::platform
