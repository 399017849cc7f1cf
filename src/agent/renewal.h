// When the agent pushes: the renewal schedule, a pure function of what the
// agent knows at one moment. The loop gathers the readings and acts on the
// answer; every trigger, and how each push ended, is decided here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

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
  // Between pushes that leases bring forward, and between pushes that network
  // changes bring, start to start.
  nanoseconds minSpacing = std::chrono::seconds(30);
  nanoseconds leaseMargin = std::chrono::seconds(20);  // renew this long before an entry lapses
  nanoseconds settle = std::chrono::seconds(2);       // the network holds still this long before a push
  nanoseconds settleSpread = std::chrono::seconds(2);  // plus a random part up to this
  requestLimits limits{};                              // of each update request
  // How often a configuration error that lasts is logged again.
  nanoseconds configErrorRepeat = std::chrono::hours(1);
  // An agent that starts where a push is due makes it within this random delay,
  // so that hosts that one event started do not all push in the same second.
  nanoseconds startSpread = std::chrono::seconds(2);
  // How the push child is started; a test puts one here that fails.
  spawnFunction spawnPush = childProcess::start;
};

// The agent's last push, on the boot clock, which goes on counting while the
// host sleeps.
struct lastPush {
  nanoseconds startedAt{0};
  nanoseconds endedAt{0};
  pushEnd end = pushEnd::succeeded;
  nanoseconds retryAfter{0};  // after a failure: when to try again, counted from the end
  // The entries a success granted, in wall-clock Unix seconds: the earliest
  // and the latest expiry among those still ahead when the answer came; 0
  // when there was none.
  std::int64_t earliestExpiry = 0;
  std::int64_t latestExpiry = 0;
};

struct renewalReadings {
  nanoseconds bootNow{0};
  std::int64_t wallNow = 0;  // Unix seconds
  bool atTick = false;       // the ticker woke the agent (not the network)
  nanoseconds period{0};
  std::optional<lastPush> last;  // none before this agent's first push
  bool networkSettled = false;   // the network changed since the last push, held still since, and is due
  bool configChanged = false;    // the URL or token differs from the last push's
};

struct renewalDecision {
  bool push = false;
  std::string_view reason;  // the INFO line logged before the push; empty for the steady state
};

// Whether to push now, and why. Without a last push, the agent pushes; then
// the period, counted from the end of the last push; a settled network change
// at once; at ticks, entries that all expired or would lapse before the next
// renewal (never closer than minSpacing), retries after failures, and a
// changed URL or token after any push that did not get through.
renewalDecision decideRenewal(const renewalReadings& readings, const agentPacing& pacing);

// When a settled network change may push, on the boot clock: when it has held
// still, but no sooner than minSpacing after the start of the last push a
// network change brought, so that a flapping network costs one push per spacing.
nanoseconds networkPushDue(nanoseconds settledAt, std::optional<nanoseconds> lastNetworkPushStart,
                           const agentPacing& pacing);

// When the schedule will next push by the clock, on the boot clock: the end of
// the period or of a retry's wait, or the margin before a lease lapses.
nanoseconds nextPlannedPush(const lastPush& last, nanoseconds period, const agentPacing& pacing,
                            nanoseconds bootNow, std::int64_t wallNow);

// The push the state file records, as a last push of the agent's: its wall
// time moved once to the boot clock, its class, the entries still ahead at
// wallNow, and the wait that its class asks for (failuresInARow failures so
// far). None when nothing is on record, or it lies in the future.
std::optional<lastPush> recordedPush(const state& record, nanoseconds bootNow, std::int64_t wallNow, nanoseconds period,
                                     const agentPacing& pacing, double jitter);

// What an agent that starts on a connected host does with the push on record.
struct startPlan {
  std::optional<lastPush> last;  // the push it plans from; none: it pushes
  bool pushAtStart = false;      // within startSpread, not at the first tick
};
// It pushes when there is no push on record, or it lies in the future, is a
// period old or more, or got no answer: at start when a default route exists,
// else at the first tick (or a network change). Otherwise, a refusal included,
// it plans from the recorded push.
startPlan planAtStart(const state& record, bool defaultRoute, nanoseconds bootNow, std::int64_t wallNow,
                      nanoseconds period, const agentPacing& pacing, double jitter);

// The first tick at or after when, ticks coming every tick from origin: when
// a push planned for when really comes.
nanoseconds firstTickAtOrAfter(nanoseconds when, nanoseconds origin, nanoseconds tick);

// When to try again after failuresInARow pushes (1 or more) that nobody
// answered: retryBase doubled for each further failure, times jitter (0.8 to
// 1.2), never later than the period.
nanoseconds unansweredRetry(int failuresInARow, nanoseconds period, const agentPacing& pacing, double jitter);

// When to try again after a push the server refused: the Retry-After it sent
// with 429 or 503 when that lies between retryBase and the period, else the
// period.
nanoseconds refusedRetry(long status, std::int64_t retryAfterSeconds, nanoseconds period, const agentPacing& pacing);

// When to try again after a failed cycle of class end: the outage schedule
// when nobody answered, the longest wait that an answer asked for when the
// server refused, the period when nothing could be sent.
nanoseconds retryDelay(pushEnd end, const cycleOutcome& outcome, int unansweredInARow, nanoseconds period,
                       const agentPacing& pacing, double jitter);

}  // namespace tavrel
