/*
 * Pins down when the agent pushes again and why, by feeding hand-made pushes and clock readings to
 * the decision functions and comparing exact results. The thread runs from how a push ended
 * (classifyPush), through how long that ending waits (retryDelay, unansweredRetry, refusedRetry),
 * to whether to push now (decideRenewal) and when the next push falls (nextPlannedPush).
 * recordedPush and planAtStart take up the same facts from a state record. Where both clocks
 * appear, boot time 1000 s and wallAtEnd are the same instant: waits count on the boot clock,
 * expiries on the wall clock.
 */
#include "agent/renewal.h"

#include <gtest/gtest.h>
#include <limits>
#include <tuple>

namespace tavrel {
namespace {

using std::chrono::seconds;

constexpr std::int64_t wallAtEnd = 1'800'000'000;
constexpr seconds period{300};

// A push that ended at boot time 1000 s, wall time wallAtEnd, having started a
// second before.
lastPush ended(pushEnd end, seconds retryAfter = seconds(0), std::int64_t earliest = 0, std::int64_t latest = 0) {
  lastPush last;
  last.startedAt = seconds(999);
  last.endedAt = seconds(1000);
  last.end = end;
  last.retryAfter = retryAfter;
  // Zero in both expiries means that no entry drives a renewal. It is not read as a time long
  // past: a success built this way brings no push 100 s later.
  last.earliestExpiry = earliest;
  last.latestExpiry = latest;
  return last;
}

// Gives both expiries one value, counted from the push's end on the wall clock, so succeeded(40)
// lapses at boot time 1040 s.
lastPush succeeded(std::int64_t leaseSeconds) {
  return ended(pushEnd::succeeded, seconds(0), wallAtEnd + leaseSeconds, wallAtEnd + leaseSeconds);
}

TEST(Renewal, DecidesEveryTrigger) {
  // Outlasts the 300 s period by far, so at 290 s and 300 s the period alone decides; after an
  // hour it has lapsed.
  const lastPush tenMinuteLease = succeeded(600);
  const struct {
    const char* name;
    std::optional<lastPush> last;
    std::int64_t after;  // seconds since the end of the last push, on both clocks
    // A due period or retry waits for a tick. In this table the rows that push without one all
    // have networkSettled set.
    bool atTick;
    bool networkSettled;
    bool push;
    // Stays empty for a first pass and for a push that comes after the ordinary period, also when
    // a refusal or an unsent push waited exactly that period. A shorter wait that has run out
    // gives the retry text.
    std::string_view reason;
  } cases[] = {
      {"first pass", std::nullopt, 0, true, false, true, ""},
      {"first pass, woken by the network", std::nullopt, 0, false, true, true, ""},
      {"within the period", tenMinuteLease, 290, true, false, false, ""},
      {"period passed", tenMinuteLease, 300, true, false, true, ""},
      {"period passed, but no tick", tenMinuteLease, 300, false, false, false, ""},
      {"network settled", tenMinuteLease, 5, false, true, true, "rede mudou — renovando"},
      {"resume after an hour, every entry expired", tenMinuteLease, 3600, true, false, true,
       "acesso expirou — renovando"},
      {"every entry expired, too soon after the last push", succeeded(10), 20, true, false, false, ""},
      {"every entry expired, spaced", succeeded(10), 30, true, false, true, "acesso expirou — renovando"},
      {"short lease, not yet within the margin", succeeded(40), 10, true, false, false, ""},
      {"short lease, within the margin but too soon", succeeded(40), 20, true, false, false, ""},
      {"short lease, spaced", succeeded(40), 30, true, false, true,
       "acesso expira antes da próxima renovação — renovando"},
      {"lease lapsing just after the period's push would come", succeeded(305), 290, true, false, true,
       "acesso expira antes da próxima renovação — renovando"},
      {"lease outlasting the next renewal", succeeded(400), 290, true, false, false, ""},
      {"expiry already past when the answer came", ended(pushEnd::succeeded), 100, true, false, false, ""},
      {"unanswered, retry not yet due", ended(pushEnd::unanswered, seconds(30)), 20, true, false, false, ""},
      {"unanswered, retry due", ended(pushEnd::unanswered, seconds(30)), 30, true, false, true,
       "nova tentativa após falha — renovando"},
      {"unanswered, retry due but no tick", ended(pushEnd::unanswered, seconds(30)), 30, false, false, false, ""},
      {"refused, waits the period", ended(pushEnd::refused, period), 290, true, false, false, ""},
      {"refused, period passed", ended(pushEnd::refused, period), 300, true, false, true, ""},
      {"refused with Retry-After", ended(pushEnd::refused, seconds(60)), 60, true, false, true,
       "nova tentativa após falha — renovando"},
      {"network settled during a backoff", ended(pushEnd::unanswered, seconds(120)), 5, false, true, true,
       "rede mudou — renovando"},
      {"not sent, waits the period", ended(pushEnd::notSent, period), 290, true, false, false, ""},
      {"not sent, period passed", ended(pushEnd::notSent, period), 300, true, false, true, ""},
  };
  // The lease rows rest on a 20 s margin and a 30 s spacing. A lease of 305 s reaches its margin
  // at 285 s, so the tick at 290 s renews it; one of 400 s gets there at 380 s, after the period's
  // own push. A lease of 40 s reaches its margin at 20 s but is held by the spacing until the 30 s
  // tick.
  for (const auto& c : cases) {
    renewalReadings readings;
    // Both clocks advance by the same amount; moving only one would age the push without ageing
    // its lease, or the reverse.
    readings.bootNow = seconds(1000 + c.after);
    readings.wallNow = wallAtEnd + c.after;
    readings.atTick = c.atTick;
    readings.period = period;
    readings.last = c.last;
    readings.networkSettled = c.networkSettled;
    const renewalDecision decision = decideRenewal(readings, agentPacing{});
    EXPECT_EQ(decision.push, c.push) << c.name;
    EXPECT_EQ(decision.reason, c.reason) << c.name;
  }
}

// Any push that did not get through goes again as soon as the URL or the
// token changes, whatever wait its failure asked for: the change may be the
// fix. A change after a success brings nothing forward.
TEST(Renewal, AChangedConfigurationRetriesAnyPushThatDidNotGetThrough) {
  for (const auto& [end, push] : {std::pair{pushEnd::notSent, true}, std::pair{pushEnd::unanswered, true},
                                  std::pair{pushEnd::refused, true}, std::pair{pushEnd::succeeded, false}}) {
    renewalReadings readings;
    readings.last = ended(end, period, end == pushEnd::succeeded ? wallAtEnd + 600 : 0,
                          end == pushEnd::succeeded ? wallAtEnd + 600 : 0);
    // Ten seconds on, the 300 s wait is not over and the 600 s lease is far from its margin, so
    // only configChanged can cause a push. It also comes sooner than the 30 s spacing would allow.
    readings.bootNow = seconds(1010);
    readings.wallNow = wallAtEnd + 10;
    readings.atTick = true;
    readings.period = period;
    readings.configChanged = true;
    const renewalDecision decision = decideRenewal(readings, agentPacing{});
    EXPECT_EQ(decision.push, push) << static_cast<int>(end);
    if (push) {
      EXPECT_EQ(decision.reason, "configuração mudou — renovando");
    }
  }
}

// The defaults suit a request that got no answer: not OK, and no status.
familyOutcome ending(requestEnd end, bool ok = false, std::int64_t status = 0) {
  familyOutcome outcome;
  outcome.end = end;
  outcome.record.OK = ok;
  outcome.status = status;
  return outcome;
}

// The best ending of the two families decides. One accepted request makes the push a success;
// failing that, one answer makes it refused; failing that, one unanswered request makes it
// unanswered. It counts as not sent only when neither family was sent.
TEST(Renewal, ClassifiesHowEachPushEnded) {
  const struct {
    familyOutcome v4, v6;
    pushEnd end;
  } cases[] = {
      {ending(requestEnd::answered, true, 200), ending(requestEnd::answered, true, 200), pushEnd::succeeded},
      {ending(requestEnd::answered, true, 200), ending(requestEnd::unanswered), pushEnd::succeeded},
      {ending(requestEnd::unanswered), ending(requestEnd::answered, true, 200), pushEnd::succeeded},
      {ending(requestEnd::answered, false, 403), ending(requestEnd::answered, false, 403), pushEnd::refused},
      {ending(requestEnd::answered, false, 503), ending(requestEnd::unanswered), pushEnd::refused},
      {ending(requestEnd::unanswered), ending(requestEnd::unanswered), pushEnd::unanswered},
      {ending(requestEnd::unanswered), ending(requestEnd::notSent), pushEnd::unanswered},
      {ending(requestEnd::notSent), ending(requestEnd::notSent), pushEnd::notSent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyPush({c.v4, c.v6}), c.end) << static_cast<int>(c.end);
  }
  // What each class waits before the next try.
  cycleOutcome busy{ending(requestEnd::answered, false, 503), ending(requestEnd::unanswered)};
  // Only the IPv4 side was answered, so its 60 s is the wait for the whole push, in place of the
  // 300 s period.
  busy.v4.retryAfter = 60;
  EXPECT_EQ(retryDelay(pushEnd::refused, busy, 0, period, agentPacing{}, 1.0), seconds(60));
  // Two failures double the first 30 s wait to 60 s, and a jitter of 1.0 leaves that unchanged.
  EXPECT_EQ(retryDelay(pushEnd::unanswered, {}, 2, period, agentPacing{}, 1.0), seconds(60));
  EXPECT_EQ(retryDelay(pushEnd::notSent, {}, 0, period, agentPacing{}, 1.0), period);
}

// A flapping network costs one push per spacing: a settled change waits for
// 30 s after the start of the last push a network change brought.
TEST(Renewal, NetworkPushesKeepTheirSpacing) {
  const agentPacing pacing;
  EXPECT_EQ(networkPushDue(seconds(100), std::nullopt, pacing), seconds(100));
  // The last network push started at 60 s, so its spacing ended at 90 s and the change is due at
  // once; a start at 80 s holds it until 110 s.
  EXPECT_EQ(networkPushDue(seconds(100), seconds(60), pacing), seconds(100));
  EXPECT_EQ(networkPushDue(seconds(100), seconds(80), pacing), seconds(110));
}

TEST(Renewal, PlansTheNextPush) {
  const agentPacing pacing;
  // After a success: the period's end, or the margin before a short lease lapses.
  EXPECT_EQ(nextPlannedPush(succeeded(600), period, pacing, seconds(1000), wallAtEnd), seconds(1300));
  // The lease lapses at 1100 s, and the 20 s margin brings the push to 1080 s, ahead of the
  // period's end at 1300 s.
  EXPECT_EQ(nextPlannedPush(succeeded(100), period, pacing, seconds(1000), wallAtEnd), seconds(1080));
  // The margin alone would give 1005 s. The spacing wins, and it counts from the push's start at
  // 999 s, not from its end, hence 1029 s.
  EXPECT_EQ(nextPlannedPush(succeeded(25), period, pacing, seconds(1000), wallAtEnd), seconds(1029));
  // After a failure: its wait.
  EXPECT_EQ(nextPlannedPush(ended(pushEnd::unanswered, seconds(30)), period, pacing, seconds(1000), wallAtEnd),
            seconds(1030));
}

// Ticks wake a few milliseconds late each, by different amounts.
TEST(Renewal, TicksOnTheGridCountAsSpacedDespiteWakeUpJitter) {
  renewalReadings readings;
  readings.last = succeeded(40);
  readings.last->startedAt = seconds(1000) + std::chrono::milliseconds(30);
  // Only 29.972 s have passed since the start, just short of the 30 s spacing. The comparison has
  // to tolerate this: a strict one would hold the push back to a later tick, while the lease
  // lapses at 1040 s.
  readings.bootNow = seconds(1030) + std::chrono::milliseconds(2);
  readings.wallNow = wallAtEnd + 30;
  readings.atTick = true;
  readings.period = period;
  EXPECT_TRUE(decideRenewal(readings, agentPacing{}).push);
}

// The wait is 30 s doubled for each failure after the first, times the jitter, and the period caps
// the result last. Five failures give 480 s, cut to 300 s, and a jitter of 1.2 does not lift it
// above that; with a period of 30 s, 36 s is cut to 30 s.
TEST(Renewal, RetriesDoubleWithJitterUpToThePeriod) {
  const struct {
    // Forty failures check that the doubling stops at the cap: 30 s doubled 39 times would
    // overflow a 64-bit count of nanoseconds.
    int failures;
    seconds period;
    double jitter;
    std::chrono::milliseconds delay;
  } cases[] = {
      {1, seconds(300), 1.0, seconds(30)},  {2, seconds(300), 1.0, seconds(60)},
      {3, seconds(300), 1.0, seconds(120)}, {4, seconds(300), 1.0, seconds(240)},
      {5, seconds(300), 1.0, seconds(300)}, {40, seconds(300), 1.0, seconds(300)},
      {1, seconds(300), 0.8, seconds(24)},  {2, seconds(300), 1.2, seconds(72)},
      {5, seconds(300), 1.2, seconds(300)}, {1, seconds(30), 1.2, seconds(30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unansweredRetry(c.failures, c.period, agentPacing{}, c.jitter), c.delay)
        << c.failures << " failures, jitter " << c.jitter;
  }
}

// A Retry-After counts here for 503 and 429 when it lies between the 30 s spacing and the period,
// both included. Outside that range it is dropped, not clamped: 10 s and 400 s both give the full
// period, as do 500 and 403 whatever they ask.
TEST(Renewal, ARefusingServerIsWaitedOnForThePeriodOrItsRetryAfter) {
  const struct {
    long status;
    std::int64_t retryAfter;
    seconds delay;
  } cases[] = {
      {503, 60, seconds(60)}, {429, 120, seconds(120)}, {503, 30, seconds(30)},  {503, 300, seconds(300)},
      {503, 10, period},      {503, 400, period},       {500, 60, period},       {503, -1, period},
      {403, 60, period},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusedRetry(c.status, c.retryAfter, period, agentPacing{}), c.delay) << c.status << " " << c.retryAfter;
  }
}

// The push on record, made by another process or an earlier run, as the
// agent's own: moved to the boot clock, with its class and its wait.
TEST(Renewal, TakesThePushOnRecordAsItsOwn) {
  const agentPacing pacing;
  state record;
  EXPECT_FALSE(recordedPush(record, seconds(1000), wallAtEnd, period, pacing, 1.0));
  record.LastPushAt = wallAtEnd + 5;  // in the future: the clock was set back
  EXPECT_FALSE(recordedPush(record, seconds(1000), wallAtEnd, period, pacing, 1.0));

  record.LastPushAt = wallAtEnd - 40;
  record.LastPushEnd = "ok";
  record.V4 = pushResult{true, "203.0.113.7", "", "", wallAtEnd + 600, ""};
  record.V6 = pushResult{true, "::1", "", "", wallAtEnd - 10, ""};  // already past: drives nothing
  std::optional<lastPush> last = recordedPush(record, seconds(1000), wallAtEnd, period, pacing, 1.0);
  ASSERT_TRUE(last);
  // The push lies 40 s back on the wall clock, so it is placed 40 s before the current boot time
  // of 1000 s.
  EXPECT_EQ(last->endedAt, seconds(960));
  EXPECT_EQ(last->end, pushEnd::succeeded);
  // Had the lapsed IPv6 entry counted, the earliest expiry would be wallAtEnd - 10.
  EXPECT_EQ(last->earliestExpiry, wallAtEnd + 600);

  record.V4->OK = record.V6->OK = false;
  for (const auto& [word, end, wait] : {std::tuple{"refused", pushEnd::refused, period},
                                        std::tuple{"not-sent", pushEnd::notSent, period},
                                        std::tuple{"unanswered", pushEnd::unanswered, seconds(60)},
                                        std::tuple{"", pushEnd::unanswered, seconds(60)}}) {  // an older file
    record.LastPushEnd = word;
    // At a jitter of 1.0 two failures make the unanswered wait 60 s; the refused and unsent pushes
    // wait the period despite the same count.
    record.FailedPushes = 2;
    last = recordedPush(record, seconds(1000), wallAtEnd, period, pacing, 1.0);
    ASSERT_TRUE(last) << word;
    EXPECT_EQ(last->end, end) << word;
    EXPECT_EQ(last->retryAfter, wait) << word;
  }
}

TEST(Renewal, PlansTheStartFromThePushOnRecord) {
  const agentPacing pacing;
  // The sentinel is the smallest integer because negative ages are in use: -1000 stands for a push
  // recorded in the future.
  constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
  const auto recorded = [](std::int64_t age, const char* end) {
    state record;
    if (age != none) {
      record.LastPushAt = wallAtEnd - age;
      record.LastPushEnd = end;
      record.V4 = pushResult{std::string(end) == "ok", "", "", "", wallAtEnd + 3600, ""};
    }
    return record;
  };
  const struct {
    const char* name;
    state record;
    bool route;
    // No row sets both: the agent either plans from the recorded push or pushes at the start, and
    // without a route and a record it does neither.
    bool plansFromIt, pushesAtStart;
  } cases[] = {
      {"nothing on record", recorded(none, ""), true, false, true},
      {"nothing on record, no route", recorded(none, ""), false, false, false},
      {"a recent success", recorded(100, "ok"), true, true, false},
      {"a success a period old", recorded(300, "ok"), true, false, true},
      {"a recent refusal keeps its wait", recorded(100, "refused"), true, true, false},
      {"a recent push nobody answered", recorded(100, "unanswered"), true, false, true},
      {"a recent push that could not be sent", recorded(100, "not-sent"), true, false, true},
      {"a push in the future", recorded(-1000, "ok"), true, false, true},
  };
  for (const auto& c : cases) {
    // A success 300 s old has used up its period and is pushed at once, while a refusal 100 s old
    // still has 200 s to wait. Unanswered and unsent pushes are not waited out at a start, and a
    // push dated in the future is treated like an empty record.
    const startPlan plan = planAtStart(c.record, c.route, seconds(1000), wallAtEnd, period, pacing, 1.0);
    EXPECT_EQ(plan.last.has_value(), c.plansFromIt) << c.name;
    EXPECT_EQ(plan.pushAtStart, c.pushesAtStart) << c.name;
  }
}

// A push is announced for the tick that will make it.
TEST(Renewal, APlanComesAtTheFirstTickAtOrAfterIt) {
  // The ticks fall at 2 s, 12 s and so on up to 302 s and 312 s. A time exactly on a tick keeps
  // it, one nanosecond more moves to the next, and a time before the first tick gets the first.
  EXPECT_EQ(firstTickAtOrAfter(seconds(300), seconds(2), seconds(10)), seconds(302));
  EXPECT_EQ(firstTickAtOrAfter(seconds(302), seconds(2), seconds(10)), seconds(302));
  EXPECT_EQ(firstTickAtOrAfter(seconds(302) + std::chrono::nanoseconds(1), seconds(2), seconds(10)), seconds(312));
  EXPECT_EQ(firstTickAtOrAfter(seconds(1), seconds(2), seconds(10)), seconds(2));
}

}  // namespace
}  // namespace tavrel
