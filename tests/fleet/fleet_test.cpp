// The fleet's goals, on a fleet small enough for every test run: a tenth of
// the million the benchmark simulates, whose noise the 5-second figures
// smooth where a goal is near.
#include "fleet/fleet_sim.h"

#include <gtest/gtest.h>

namespace tavrel::fleet {
namespace {

setup smallFleet() {
  setup fleet;
  fleet.agents = 100'000;
  return fleet;
}

// A fleet started within one second spreads: by its fifth period no second
// carries more than three times the steady rate.
TEST(Fleet, StartedTogetherItSpreadsWithinFivePeriods) {
  const result r = simulate(scenario::together, smallFleet());
  EXPECT_GT(r.busiest, 50.0);  // the start push itself keeps its promptness
  EXPECT_LE(r.busiestFifth, 3.0);
  EXPECT_LE(r.busiestFifth5s, 1.5);
}

// After ten minutes of refused connections the fleet comes back spread.
TEST(Fleet, AfterAnOutageItComesBackSpread) {
  const result r = simulate(scenario::outageRefused, smallFleet());
  EXPECT_GT(r.duringOutage, 0u);
  EXPECT_LE(r.busiestAfterOutage5s, 1.5);
}

// A Retry-After is a minimum for every host.
TEST(Fleet, NoHostCallsBeforeItsRetryAfter) {
  const setup fleet = smallFleet();
  const result r = simulate(scenario::outageRetryAfter, fleet);
  EXPECT_GE(r.shortestRetryAfterWait, static_cast<double>(fleet.retryAfter));
  EXPECT_LE(r.shortestRetryAfterWait, static_cast<double>(fleet.retryAfter) * 1.2 + 1);
}

// Hosts whose clocks are 570 s off the server's renew as the others do, and
// lose no access; without the server's Date, those ahead of it renew far
// more often.
TEST(Fleet, ClocksOffTheServersCostNothing) {
  const result steady = simulate(scenario::steady, smallFleet());
  const result off = simulate(scenario::clocksOff, smallFleet());
  EXPECT_EQ(off.lostAccessSeconds, 0.0);
  EXPECT_LE(off.offHostPushesPerPeriod, 1.2);
  EXPECT_LE(off.pushes, steady.pushes + steady.pushes / 100);
  const result undated = simulate(scenario::clocksOffNoDate, smallFleet());
  EXPECT_GT(undated.offHostPushesPerPeriod, 3.0);
}

}  // namespace
}  // namespace tavrel::fleet
