// When the agent pushes: the renewal schedule, a pure function of what the
// agent knows at one moment. The loop gathers the readings and acts on the
// answer; every trigger is decided here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "files/config.h"

namespace tavrel {

using std::chrono::nanoseconds;

// The agent's clock. Tests shorten every span.
struct agentPacing {
  nanoseconds tick = std::chrono::seconds(10);
  std::chrono::seconds periodFloor = minimumPeriod;  // the shortest period taken from the configuration
  nanoseconds retryBase = std::chrono::seconds(30);  // the first retry after a push nobody answered
  nanoseconds minSpacing = std::chrono::seconds(30);  // between pushes that leases bring forward
  nanoseconds leaseMargin = std::chrono::seconds(20);  // renew this long before an entry lapses
  nanoseconds settle = std::chrono::seconds(2);       // the network holds still this long before a push
  nanoseconds settleSpread = std::chrono::seconds(2);  // plus a random part up to this
};

// How the agent's last push ended.
enum class pushEnd {
  succeeded,  // at least one family got through
  refused,    // the server answered both families, with a failure
  unanswered  // neither family got an answer: no route, no connection, no TLS, a time limit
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
  bool networkSettled = false;   // the network changed since the last push and has held still since
};

struct renewalDecision {
  bool push = false;
  std::string_view reason;  // the INFO line logged before the push; empty for the steady state
};

// Whether to push now, and why. The first pass of an enabled agent pushes;
// then the period, counted from the end of the last push; a settled network
// change at once; at ticks, entries that all expired or would lapse before the
// next renewal (never closer than minSpacing), and retries after failures.
renewalDecision decideRenewal(const renewalReadings& readings, const agentPacing& pacing);

// When to try again after failuresInARow pushes (1 or more) that nobody
// answered: retryBase doubled for each further failure, times jitter (0.8 to
// 1.2), never later than the period.
nanoseconds unansweredRetry(int failuresInARow, nanoseconds period, const agentPacing& pacing, double jitter);

// When to try again after a push the server refused: the Retry-After it sent
// with 429 or 503 when that lies between retryBase and the period, else the
// period.
nanoseconds refusedRetry(long status, std::int64_t retryAfterSeconds, nanoseconds period, const agentPacing& pacing);

}  // namespace tavrel
