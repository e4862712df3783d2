/*
 * Blocks the calling thread for real waits, through one shared stateless sleeper built on first
 * use.
 */
#include "util/sleeper.hpp"

#include <thread>

namespace zephlin::util {
namespace {
class RealSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Sleeper& real_sleeper() {
  static RealSleeper s;
  return s;
}

}  // namespace zephlin::util
