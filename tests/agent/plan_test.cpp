#include "agent/plan.h"

#include <gtest/gtest.h>
#include <limits>

#include "update/verdict.h"

namespace tavrel {
namespace {

using std::chrono::seconds;

constexpr std::int64_t wallAtEnd = 1'800'000'000;
constexpr seconds period{300};

// A push that ended at 1000 s on the plan's clock, having started a second before.
pushFacts ended(pushEnd end, std::optional<seconds> earliestLapse = std::nullopt, bool whole = true) {
  pushFacts facts;
  facts.startedAt = seconds(999);
  facts.endedAt = seconds(1000);
  facts.end = end;
  facts.whole = whole;
  if (earliestLapse) facts.earliestLapse = facts.latestLapse = seconds(1000) + *earliestLapse;
  return facts;
}

// When to push, and why: a plan that fell due, a settled network, a
// configuration changed after a push that was not whole; before any push, now.
TEST(Plan, DecidesEveryTrigger) {
  const plannedPush at1300{seconds(1300), ""};
  const struct {
    const char* name;
    std::optional<pushFacts> last;
    std::optional<plannedPush> next;
    seconds now;
    bool atTick, networkSettled, configChanged;
    bool push;
    std::string_view reason;
  } cases[] = {
      {"first pass", std::nullopt, std::nullopt, seconds(1000), true, false, false, true, ""},
      {"first pass, woken by the network", std::nullopt, std::nullopt, seconds(1000), false, true, false, true, ""},
      {"before the plan", ended(pushEnd::succeeded, seconds(600)), at1300, seconds(1299), true, false, false, false, ""},
      {"the plan's moment, between ticks", ended(pushEnd::succeeded, seconds(600)), at1300, seconds(1300), false,
       false, false, true, ""},
      {"a retry the plan holds", ended(pushEnd::unanswered),
       plannedPush{seconds(1030), "nova tentativa após falha — renovando"}, seconds(1030), false, false, false, true,
       "nova tentativa após falha — renovando"},
      {"network settled", ended(pushEnd::succeeded, seconds(600)), at1300, seconds(1005), false, true, false, true,
       "rede mudou — renovando"},
      {"resume after an hour, every entry lapsed", ended(pushEnd::succeeded, seconds(600)), at1300, seconds(4600),
       true, false, false, true, "acesso expirou — renovando"},
      {"a configuration changed after a partial push", ended(pushEnd::succeeded, seconds(600), false), at1300,
       seconds(1010), true, false, true, true, "configuração mudou — renovando"},
      {"... is tried at a tick only", ended(pushEnd::succeeded, seconds(600), false), at1300, seconds(1010), false,
       false, true, false, ""},
      {"a configuration changed after a refusal", ended(pushEnd::refused, std::nullopt, false), at1300, seconds(1010),
       true, false, true, true, "configuração mudou — renovando"},
      {"a configuration changed after a whole push brings nothing forward", ended(pushEnd::succeeded, seconds(600)),
       at1300, seconds(1010), true, false, true, false, ""},
  };
  for (const auto& c : cases) {
    const renewalDecision decision = decideRenewal(c.last, c.next, c.now, c.atTick, c.networkSettled, c.configChanged);
    EXPECT_EQ(decision.push, c.push) << c.name;
    EXPECT_EQ(decision.reason, c.reason) << c.name;
  }
}

// A renewal comes at a random point of its window, never closer than the
// spacing to the last push (past the period, where the spacing leaves no
// room), and never past the margin before the earliest entry lapses.
TEST(Plan, RenewalsSpreadOverTheirWindow) {
  const agentPacing pacing;
  const struct {
    const char* name;
    pushFacts last;
    seconds period;
    double draw;
    std::optional<seconds> firstPeriodFrom;
    seconds at;
    std::string_view reason;
  } cases[] = {
      {"a renewal, soonest", ended(pushEnd::succeeded, seconds(600)), period, 0.0, std::nullopt, seconds(1240), ""},
      {"a renewal, latest", ended(pushEnd::succeeded, seconds(600)), period, 1.0, std::nullopt, seconds(1300), ""},
      {"a renewal, halfway", ended(pushEnd::succeeded, seconds(600)), period, 0.5, std::nullopt, seconds(1270), ""},
      {"the first after a start, anywhere in the period", ended(pushEnd::succeeded, seconds(900)), period, 0.5,
       seconds(1200), seconds(1350), ""},
      {"the first after a start, never within the spacing", ended(pushEnd::succeeded, seconds(900)), period, 0.0,
       seconds(1000), seconds(1030), ""},
      {"a period of 30 s spreads past it", ended(pushEnd::succeeded, seconds(600)), seconds(30), 1.0, std::nullopt,
       seconds(1036), ""},
      {"the first after a start at a period of 30 s keeps the period's width, past it",
       ended(pushEnd::succeeded, seconds(600)), seconds(30), 0.5, seconds(1000), seconds(1045), ""},
      {"... all of it", ended(pushEnd::succeeded, seconds(600)), seconds(30), 1.0, seconds(1000), seconds(1060), ""},
      {"a short lease is renewed at its margin", ended(pushEnd::succeeded, seconds(100)), period, 0.5, std::nullopt,
       seconds(1080), "acesso expira antes da próxima renovação — renovando"},
      {"a lease shorter than the spacing waits for it", ended(pushEnd::succeeded, seconds(25)), period, 0.5,
       std::nullopt, seconds(1030), "acesso expira antes da próxima renovação — renovando"},
      {"a refusal without a Retry-After waits as a renewal", ended(pushEnd::refused), period, 1.0, std::nullopt,
       seconds(1300), ""},
      {"... also the first after a start", ended(pushEnd::refused), period, 0.0, seconds(1000), seconds(1240), ""},
      {"a push that could not be sent too", ended(pushEnd::notSent), period, 0.0, std::nullopt, seconds(1240), ""},
  };
  for (const auto& c : cases) {
    const plannedPush next = planAfter(c.last, c.period, pacing, c.draw, c.firstPeriodFrom);
    EXPECT_EQ(next.at, c.at) << c.name;
    EXPECT_EQ(next.reason, c.reason) << c.name;
  }
}

// A slow answer, often a loaded server's, never brings the next request
// sooner: the spacing and the spread count from the push's end.
TEST(Plan, ThePeriodCountsFromThePushsEnd) {
  pushFacts slow = ended(pushEnd::succeeded, seconds(600));
  slow.startedAt = seconds(985);  // an answer that took 15 s
  for (double draw : {0.0, 0.5, 1.0}) {
    const plannedPush next = planAfter(slow, seconds(30), agentPacing{}, draw);
    EXPECT_GE(next.at, seconds(1030)) << draw;
    EXPECT_LE(next.at, seconds(1036)) << draw;
  }
}

TEST(Plan, UnansweredPushesBackOffCappedBeforeTheJitter) {
  const struct {
    int failures;
    seconds period;
    double draw;
    std::chrono::milliseconds delay;
  } cases[] = {
      {1, seconds(300), 1.0, seconds(30)},   {2, seconds(300), 1.0, seconds(60)},
      {3, seconds(300), 1.0, seconds(120)},  {4, seconds(300), 1.0, seconds(240)},
      {5, seconds(300), 1.0, seconds(300)},  {40, seconds(300), 1.0, seconds(300)},
      {1, seconds(300), 0.0, seconds(15)},   {2, seconds(300), 0.5, seconds(45)},
      {40, seconds(300), 0.5, seconds(225)},  // the cap before the jitter: draws at the period still spread
      {40, seconds(300), 0.0, seconds(150)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unansweredRetry(c.failures, c.period, agentPacing{}, c.draw), c.delay)
        << c.failures << " failures, draw " << c.draw;
  }
}

// A Retry-After is a minimum: waited, plus up to a fifth more; above the
// period too, up to an hour.
TEST(Plan, ARetryAfterIsWaitedAndAFifthMoreAtMost) {
  const struct {
    std::int64_t asked;
    double draw;
    seconds wait;
  } cases[] = {
      {120, 0.0, seconds(120)}, {120, 1.0, seconds(144)}, {900, 0.0, seconds(900)},  {900, 1.0, seconds(1080)},
      {5, 0.0, seconds(30)},    {0, 0.5, seconds(33)},    {7200, 0.0, seconds(3600)}, {7200, 1.0, seconds(4320)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(askedRetry(c.asked, agentPacing{}, c.draw), c.wait) << c.asked << " " << c.draw;
    pushFacts busy = ended(pushEnd::refused, seconds(60), false);
    busy.retryAfter = c.asked;
    // Whatever lapses meanwhile: the server is not called sooner than it asked.
    EXPECT_EQ(planAfter(busy, period, agentPacing{}, c.draw).at, seconds(1000) + c.wait) << c.asked;
  }
}

// A flapping network costs one push per spacing: a settled change waits for
// 30 s after the start of the last push a network change brought.
TEST(Plan, NetworkPushesKeepTheirSpacing) {
  const agentPacing pacing;
  EXPECT_EQ(networkPushDue(seconds(100), std::nullopt, pacing), seconds(100));
  EXPECT_EQ(networkPushDue(seconds(100), seconds(60), pacing), seconds(100));
  EXPECT_EQ(networkPushDue(seconds(100), seconds(80), pacing), seconds(110));
}

// The push on record, made by another process or an earlier run, as facts
// on the plan's clock: its class, whether it was whole, the Retry-After it
// was asked, and the entries held, lapsing by the server's clock.
TEST(Plan, TakesThePushOnRecordAsFacts) {
  state record;
  EXPECT_FALSE(recordedPush(record, seconds(1000), wallAtEnd));
  record.LastPushAt = wallAtEnd + 5;  // in the future: the clock was set back
  EXPECT_FALSE(recordedPush(record, seconds(1000), wallAtEnd));

  record.Enabled = true;
  record.LastPushAt = wallAtEnd - 40;
  record.LastPushEnd = "ok";
  // Granted for 600 s by a server whose clock is 570 s behind this host's:
  // by this host's clock, its expiry lies in the past already.
  record.V4ServerDate = wallAtEnd - 40 - 570;
  record.V4ReceivedAt = wallAtEnd - 40;
  record.V4 = pushResult{true, "203.0.113.7", "", "", record.V4ServerDate + 600, ""};
  record.V4End = "ok";
  record.V4HeldUntil = record.V4->ExpiresAt;
  record.V6 = pushResult{true, "::1", "", "", wallAtEnd - 10, ""};  // already past: holds nothing
  record.V6End = "ok";
  std::optional<pushFacts> facts = recordedPush(record, seconds(1000), wallAtEnd);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->endedAt, seconds(960));
  EXPECT_EQ(facts->end, pushEnd::succeeded);
  EXPECT_EQ(facts->earliestLapse, seconds(960 + 600));  // 600 s from when the answer came

  record.LastPushEnd = "refused";
  record.V4 = outcomeOf({requestEnd::answered, 503, 120, "busy", "", "", "", false}).record;
  record.V4End = "refused";
  record.V4Failure = requestEnding{requestEnd::answered, 503, 120, "busy", "", "", "", false};
  facts = recordedPush(record, seconds(1000), wallAtEnd);
  ASSERT_TRUE(facts);
  // From the second after the one the push's end is kept in.
  EXPECT_EQ(facts->retryAfter, 121);
  EXPECT_FALSE(facts->whole);
  record.V6->OK = false;
  for (const auto& [word, end] : {std::pair{"not-sent", pushEnd::notSent}, std::pair{"unanswered", pushEnd::unanswered},
                                  std::pair{"", pushEnd::unanswered}}) {  // an older file
    record.LastPushEnd = word;
    EXPECT_EQ(recordedPush(record, seconds(1000), wallAtEnd)->end, end) << word;
  }
}

TEST(Plan, StartsFromThePushOnRecord) {
  const agentPacing pacing;
  // A push age seconds before the start at 1000 s, whose entries lapse lapse after it.
  const auto recorded = [](seconds age, pushEnd end, std::int64_t retryAfter = -1, seconds lapse = seconds(3600)) {
    pushFacts facts = ended(end);
    facts.startedAt = facts.endedAt = seconds(1000) - age;
    facts.earliestLapse = facts.latestLapse = facts.endedAt + lapse;
    facts.retryAfter = retryAfter;
    return facts;
  };
  const struct {
    const char* name;
    std::optional<pushFacts> last;
    bool route;
    seconds period;
    bool plansFromIt;
    seconds soonest, latest;  // where the next push may fall: planned, or made at the start
    bool atStart;
  } cases[] = {
      {"nothing on record", std::nullopt, true, period, false, seconds(1000), seconds(1002), true},
      {"nothing on record, no route: the first tick", std::nullopt, false, period, false, {}, {}, false},
      {"a recent success: anywhere in the first period", recorded(seconds(100), pushEnd::succeeded), true, period,
       true, seconds(1000), seconds(1300), false},
      {"a success a period old, its entries holding an hour: spread before their margin",
       recorded(seconds(300), pushEnd::succeeded), true, period, true, seconds(1000), seconds(4280), false},
      {"... holding ten minutes: none in the first two seconds",
       recorded(seconds(300), pushEnd::succeeded, -1, seconds(900)), true, period, true, seconds(1000), seconds(1580),
       false},
      {"... lapsed while the host was off: locked out, prompt but spread",
       recorded(seconds(1200), pushEnd::succeeded, -1, seconds(600)), true, period, false, seconds(1000),
       seconds(1010), true},
      {"a refusal that asked for 120 s keeps its wait", recorded(seconds(10), pushEnd::refused, 120), true, period,
       true, seconds(1110), seconds(1134), false},
      {"... also when it is older than the period", recorded(seconds(70), pushEnd::refused, 120), true, seconds(60),
       true, seconds(1050), seconds(1074), false},
      {"... and not once it is over", recorded(seconds(200), pushEnd::refused, 120), true, seconds(60), false,
       seconds(1000), seconds(1002), true},
      {"a refusal without one: its renewal window", recorded(seconds(10), pushEnd::refused), true, period, true,
       seconds(1230), seconds(1290), false},
      {"a recent push nobody answered", recorded(seconds(100), pushEnd::unanswered), true, period, false,
       seconds(1000), seconds(1002), true},
      {"a recent push that could not be sent", recorded(seconds(100), pushEnd::notSent), true, period, false,
       seconds(1000), seconds(1002), true},
  };
  for (const auto& c : cases) {
    for (double draw : {0.0, 1.0}) {
      const startPlan plan = planAtStart(c.last, c.route, seconds(1000), c.period, pacing, draw);
      EXPECT_EQ(plan.last.has_value(), c.plansFromIt) << c.name;
      EXPECT_EQ(plan.pushAt.has_value(), c.atStart) << c.name;
      const std::optional<nanoseconds> at = plan.pushAt ? plan.pushAt : plan.next ? std::optional(plan.next->at)
                                                                                   : std::nullopt;
      if (c.soonest == seconds(0)) {
        EXPECT_FALSE(at) << c.name;
        continue;
      }
      ASSERT_TRUE(at) << c.name;
      EXPECT_GE(*at, c.soonest) << c.name;
      EXPECT_LE(*at, c.latest) << c.name;
    }
  }
}

// A push recorded with the plan after it: NextPushAt, the second the push
// comes in, on the wall clock whatever clock planned it.
TEST(Plan, ThePlanIsWrittenBesideThePush) {
  state record;
  record.Enabled = true;
  record.LastPushAt = wallAtEnd;
  record.LastPushEnd = "ok";
  record.V4 = pushResult{true, "1.1.1.1", "", "", wallAtEnd + 600, ""};
  record.V4End = "ok";
  record.V4HeldUntil = wallAtEnd + 600;
  const recordedPlan made =
      planInRecord(record, seconds(995), seconds(1000), wallAtEnd * 1'000'000'000, period, agentPacing{}, 0.5);
  EXPECT_EQ(made.facts.startedAt, seconds(995));
  EXPECT_EQ(made.next.at, seconds(1270));
  EXPECT_EQ(record.NextPushAt, wallAtEnd + 270);
  EXPECT_EQ(record.NextPushFor, wallAtEnd);
}

}  // namespace
}  // namespace tavrel
