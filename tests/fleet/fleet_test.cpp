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

// At a period of 30 s, where the spacing leaves a renewal little room, it
// spreads as well.
TEST(Fleet, StartedTogetherAtAPeriodOf30SItSpreadsToo) {
  setup fleet = smallFleet();
  fleet.period = std::chrono::seconds(30);
  fleet.ttl = std::chrono::seconds(60);
  const result r = simulate(scenario::together, fleet);
  EXPECT_LE(r.busiestFifth, 3.0);
}

// Every host boots within a second after a power cut, its push on record a
// period old or more. Where the entries still hold, the start pushes spread
// over the time they allow; where they lapsed, they come at once, spread over
// a few seconds, and the first renewals over the period after.
TEST(Fleet, AMassBootDoesNotStampede) {
  const result shortCut = simulate(scenario::bootAfterShortCut, smallFleet());
  EXPECT_LE(shortCut.busiestFirstPeriodAfterBoot, 3.0);
  EXPECT_EQ(shortCut.lostAccessSeconds, 0.0);
  const result longCut = simulate(scenario::bootAfterLongCut, smallFleet());
  EXPECT_LE(longCut.firstSecondAfterBoot, 30.0);
  EXPECT_LE(longCut.busiestSecondPeriodAfterBoot, 1.5);
}

// After ten minutes of refused connections the fleet comes back spread.
TEST(Fleet, AfterAnOutageItComesBackSpread) {
  const result r = simulate(scenario::outageRefused, smallFleet());
  EXPECT_GT(r.duringOutage, 0u);
  EXPECT_LE(r.busiestAfterOutage5s, 1.5);
}

// A Retry-After is a minimum for every host, also for an agent restarted
// while it runs (an upgrade, a reboot).
TEST(Fleet, NoHostCallsBeforeItsRetryAfter) {
  const setup fleet = smallFleet();
  for (const scenario s : {scenario::outageRetryAfter, scenario::restartsDuring503}) {
    const result r = simulate(s, fleet);
    EXPECT_GE(r.shortestRetryAfterWait, static_cast<double>(fleet.retryAfter)) << nameOf(s);
    EXPECT_LE(r.shortestRetryAfterWait, static_cast<double>(fleet.retryAfter) * 1.2 + 2) << nameOf(s);
  }
}

// Hosts whose clocks are 570 s off the server's renew as the others do, and
// lose no access. Without the server's Date, those ahead of it see entries
// that seem to lapse 30 s after their answer, and renew far more often;
// 590 s ahead, an entry seems to lapse 10 s after it, sooner than any
// lasts: the clocks disagree, and the hosts keep to the period.
TEST(Fleet, ClocksOffTheServersCostNothing) {
  const result steady = simulate(scenario::steady, smallFleet());
  const result off = simulate(scenario::clocksOff, smallFleet());
  EXPECT_EQ(off.lostAccessSeconds, 0.0);
  EXPECT_LE(off.offHostPushesPerPeriod, 1.2);
  EXPECT_LE(off.pushes, steady.pushes + steady.pushes / 100);
  EXPECT_GT(simulate(scenario::clocksOffNoDate, smallFleet()).offHostPushesPerPeriod, 3.0);
  setup doubted = smallFleet();
  doubted.clockOff = std::chrono::seconds(590);
  const result undated = simulate(scenario::clocksOffNoDate, doubted);
  EXPECT_EQ(undated.lostAccessSeconds, 0.0);
  EXPECT_LE(undated.offHostPushesPerPeriod, 1.2);
}

}  // namespace
}  // namespace tavrel::fleet
