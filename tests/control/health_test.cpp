/*
 * Checks that health values stay null while disconnected, and while connected with no kernel
 * running, and that asking makes no API calls.
 */
#include "control/health_report/health_report.hpp"

#include <gtest/gtest.h>

#include "control/background/loop_fixture.hpp"

namespace zephlin::health_report {
namespace {

TEST(HealthSummary, NothingMeasuredUnlessConnectedAndRunning) {
  test::LoopFixture f;
  EXPECT_EQ(get_health(*f.st)["loss"], nullptr);
  f.connected();
  EXPECT_EQ(get_health(*f.st)["tag"], nullptr) << "connected but no kernel runs";
  EXPECT_EQ(f.api_calls, 0);
}

}  // namespace
}  // namespace zephlin::health_report
