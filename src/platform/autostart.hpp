#pragma once
// Starting the program at log-in.
#include "util/result.hpp"

namespace zephlin::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual util::Result<bool> is_enabled() = 0;
  virtual util::Status enable() = 0;
  // Disabling what is not enabled succeeds.
  virtual util::Status disable() = 0;
};

}  // namespace zephlin::platform
