// When the agent pushes: the renewal plan. Pure functions of what is known of
// the last push at one moment, on one clock (the agent's boot clock; a
// command's wall clock), with the random draws they take handed in, so that
// the agent, a command and a simulation of a fleet all plan by the same
// code. The loop reads the clock, asks the plan, starts the push and tells
// the plan how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <random>

#include "agent/agent_clock.h"
#include "files/config.h"
#include "files/state_file.h"
#include "update/push_cycle.h"

namespace tavrel {

using std::chrono::nanoseconds;

// The agent's clock. Tests shorten every span.
struct agentPacing {
  nanoseconds tick = std::chrono::seconds(10);
  std::chrono::seconds periodFloor = minimumPeriod;  // the shortest period taken from the configuration
  nanoseconds retryBase = std::chrono::seconds(30);  // the first retry after a push nobody answered
  // Between a push and the next one a lease, a renewal or a network change
  // brings, start to start.
  nanoseconds minSpacing = std::chrono::seconds(30);
  nanoseconds leaseMargin = std::chrono::seconds(20);  // renew this long before an entry lapses
  nanoseconds settle = std::chrono::seconds(2);       // the network holds still this long before a push
  nanoseconds settleSpread = std::chrono::seconds(2);  // plus a random part up to this
  requestLimits limits{};                              // of each update request
  // How often a configuration error that lasts is logged again.
  nanoseconds configErrorRepeat = std::chrono::hours(1);
  // An agent that starts where a push is due and none is on record (or the
  // last got no answer) makes it within this random delay; where the entries
  // it held lapsed while it was away (the user is locked out), within the
  // longer one, so that hosts that one event started (a power cut) do not all
  // push in the same second. Where they still hold, the push is spread over
  // the time they allow.
  nanoseconds startSpread = std::chrono::seconds(2);
  nanoseconds lockedOutSpread = std::chrono::seconds(10);
  // A renewal comes at period × U(1 − renewalSpread, 1) after the last push,
  // so that a fleet that once pushed together spreads over the period.
  double renewalSpread = 0.2;
  // A Retry-After is waited, plus up to this share of it more, up to the cap.
  double retryAfterSpread = 0.2;
  nanoseconds retryAfterCap = std::chrono::hours(1);
  // How the push child is started; a test puts one here that fails.
  spawnFunction spawnPush = childProcess::start;
};

// What the plan knows of a push, on one clock.
struct pushFacts {
  nanoseconds startedAt{0};
  nanoseconds endedAt{0};
  pushEnd end = pushEnd::succeeded;
  bool whole = true;             // every family that applies got through: nothing for a mended configuration to mend
  int unansweredInARow = 1;      // unanswered: how many pushes in a row, this one included
  std::int64_t retryAfter = -1;  // refused: the longest Retry-After (s) a 429 or 503 asked for; -1 for none
  // When the earliest and the latest entry held lapse, on the same clock;
  // none when no entry is held.
  std::optional<nanoseconds> earliestLapse, latestLapse;
};

// The next push the plan holds, and why it comes: the INFO line logged
// before it, empty for a plain renewal.
struct plannedPush {
  nanoseconds at{0};
  std::string_view reason;
};

// A draw of the plan, uniform in [0, 1).
using planDraw = double;

// Plans the push after p. A success is renewed at period × U(1 − spread, 1)
// after it ended, or, with firstPeriodFrom (an agent that just started),
// anywhere in the period from then; a refusal without a Retry-After, and a
// push that could not be sent, in the same window after it; never sooner than
// minSpacing after p ended (where that leaves the window less room than a
// renewal's spread, the window moves past the period and keeps its width),
// and never past the margin before the earliest entry lapses. A push nobody
// answered is tried again after retryBase, doubled for each further one,
// capped at the period, then times 0.5 to 1; a refusal with a Retry-After
// (429, 503) after that long, never sooner than retryBase nor later than the
// cap, plus up to retryAfterSpread more.
plannedPush planAfter(const pushFacts& p, nanoseconds period, const agentPacing& pacing, planDraw draw,
                      std::optional<nanoseconds> firstPeriodFrom = std::nullopt);

// The wait after unansweredInARow pushes nobody answered: retryBase doubled
// for each further one, the period at most, times 0.5 to 1.
nanoseconds unansweredRetry(int unansweredInARow, nanoseconds period, const agentPacing& pacing, planDraw draw);

// The wait a Retry-After of seconds asks: at least retryBase, at most the
// cap, plus up to retryAfterSpread of it.
nanoseconds askedRetry(std::int64_t seconds, const agentPacing& pacing, planDraw draw);

// The push the state file records, as facts on a clock that reads clockNow
// when the wall clock reads wallNow (Unix seconds): its class, whether it was
// whole, the Retry-After its refusal asked, and the entries held now, whose
// lapse is counted by the server's clock. None when nothing is on record, or
// it lies in the future.
std::optional<pushFacts> recordedPush(const state& record, nanoseconds clockNow, std::int64_t wallNow);

// What an agent that starts on a connected host plans.
struct startPlan {
  std::optional<pushFacts> last;   // the push it plans from; none: it pushes
  std::optional<plannedPush> next;  // and the push it plans after it
  // The push it makes at start, at this moment, where a default route
  // exists; none: at the first tick (or a change of the network).
  std::optional<nanoseconds> pushAt;
};
// A server that asked to be called back later (a Retry-After) is not called
// sooner, however long ago it asked. Otherwise the agent pushes when there
// is no push on record, or it lies in the future, or got no answer or could
// not be sent (within startSpread), or is a period old or more: then, where
// the entries it holds still hold, at a moment drawn before the margin of
// their lapse, and where they lapsed, within lockedOutSpread. Each push at
// start needs a default route, else it waits for the first tick. After a
// recent success the first renewal falls anywhere in the agent's first period.
startPlan planAtStart(std::optional<pushFacts> recorded, bool defaultRoute, nanoseconds bootNow, nanoseconds period,
                      const agentPacing& pacing, planDraw draw);

// Whether to push now, and why: a push of the plan that is due, a settled
// change of the network (which may push at any time), or, at a tick, a
// configuration that changed after a push that was not whole (the change
// may be its fix). Before any push, the agent pushes.
struct renewalDecision {
  bool push = false;
  std::string_view reason;
};
renewalDecision decideRenewal(const std::optional<pushFacts>& last, const std::optional<plannedPush>& next,
                              nanoseconds now, bool atTick, bool networkSettled, bool configChanged);

// The plan after a push that started at startedAt and is recorded in record,
// on a clock that reads clockNow when the wall clock reads
// wallNowNanoseconds: its facts, and the push planned after it, which is
// written in the record (NextPushAt, the second it comes in; NextPushFor,
// the push it renews) for status, systemd and an agent that takes the push
// up. The agent and a command plan their pushes by it alike; with
// firstPeriod (an agent's first push since it started), the renewal falls
// anywhere in the period after it.
struct recordedPlan {
  pushFacts facts;
  plannedPush next;
};
recordedPlan planInRecord(state& record, nanoseconds startedAt, nanoseconds clockNow, std::int64_t wallNowNanoseconds,
                          nanoseconds period, const agentPacing& pacing, planDraw draw, bool firstPeriod = false);

// When a settled network change may push: when it has held still, but no
// sooner than minSpacing after the start of the last push a network change
// brought, so that a flapping network costs one push per spacing.
nanoseconds networkPushDue(nanoseconds settledAt, std::optional<nanoseconds> lastNetworkPushStart,
                           const agentPacing& pacing);

// The agent's plan, kept in memory between passes: the last push it knows
// (its own, or one on record that it took up), the push it plans next, and
// the server and token it last pushed with.
class agentPlan {
 public:
  explicit agentPlan(const agentPacing& pacing) : pacing_(pacing) {}

  // The start on a connected host, from the push on record; cfg is the
  // configuration when it can be used.
  void start(const state& record, const std::optional<config>& cfg, bool defaultRoute, const instant& now);
  // A push the record holds that the plan does not know (a command's, in a
  // later second or with other results in the same one) is taken up as the
  // agent's own, with the plan recorded beside it. False when there is none.
  bool takeUp(const state& record, const config& cfg, const instant& now);
  // Whether the record holds a push other than the last one the plan knows:
  // a later one, or one of the same second with other results.
  bool newer(const state& record) const;
  // Whether to push now, and why.
  renewalDecision due(const config& cfg, const instant& now, bool atTick, bool networkSettled) const;
  // A push with cfg starts now.
  void starting(const config& cfg);
  // The push that started at startedAt ended and is being recorded: the
  // update that records the plan after it. It leaves the plan known here
  // too, and, where the state file could not be read, pushed() does.
  std::function<void(state&)> recordAfter(nanoseconds startedAt, const config& cfg, const instant& now);
  // The push recorded as saved, whether or not recordAfter's update ran.
  void pushed(const state& saved, nanoseconds startedAt, const config& cfg, const instant& now);
  // A disconnected host has no push due at the start.
  void disconnected() { startPushAt_.reset(); }
  // The configuration's period, as read at a pass: a new one is planned at once.
  void periodIs(nanoseconds period);

  // When the plan must wake the agent between ticks, on the boot clock: the
  // push planned at the start, or the next one, while it lies ahead; none for
  // nothing (one already due, which could not start, is the ticks' to serve).
  std::optional<nanoseconds> wakeAt(const instant& now) const;
  // Whether the push planned at the start falls due now; it is then taken,
  // and a push that cannot start waits for the ticks.
  bool takeStart(const instant& now);
  // The next push as status and systemd announce it (Unix seconds): 0 when
  // none is planned, or when the configuration cannot be used.
  std::int64_t announced(const instant& now, bool connected, bool configUsable) const;
  // The push on record (its Unix second) that the announced one renews; 0 for none.
  std::int64_t plannedAfter() const;

 private:
  void adopt(const recordedPlan& made, const state& record);
  planDraw draw() { return std::uniform_real_distribution<double>(0, 1)(random_); }

  const agentPacing& pacing_;
  std::optional<pushFacts> last_;  // none: the next pass pushes
  std::optional<plannedPush> next_;
  std::int64_t lastAt_ = 0;            // the Unix second the last push was recorded with
  std::optional<pushResult> v4_, v6_;  // and its records: a command may push in the same second
  // The server and token of the last push; none when they are not known: a
  // push taken up that was made with a configuration file changed since.
  std::optional<endpoint> pushed_;
  std::optional<nanoseconds> startPushAt_;  // a push due at the start, after a random moment
  // No renewal planned since the agent started: the first falls anywhere in
  // its first period, so that a fleet started together does not renew together.
  bool firstSinceStart_ = true;
  nanoseconds period_ = defaultPeriod;  // the period the plan was made with
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace tavrel
