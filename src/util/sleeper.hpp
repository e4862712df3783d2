#pragma once
// Fixed waits go through an injected sleeper, so tests run them on their own clock.
#include <chrono>

namespace zephlin::util {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// Really waits.
Sleeper& real_sleeper();

}  // namespace zephlin::util
