/*
 * Decides when to push from readings the caller passes in, without looking at a clock itself.
 * decideRenewal answers for the present moment, while nextPlannedPush and firstTickAtOrAfter work
 * out a future one. A failed push carries its wait in retryAfter, which recordedPush fills in for
 * a push read from the state file. Intervals are measured on the boot clock and expiries in
 * wall-clock seconds, so functions that mix them take both times.
 */
#include "agent/renewal.h"

#include <algorithm>

namespace tavrel {

namespace {

using std::chrono::seconds;

// Ticks wake a little late, each by its own amount; two ticks minSpacing apart
// on the timer's grid must count as minSpacing apart.
nanoseconds tickGrace(const agentPacing& pacing) { return pacing.tick / 20; }

// The cast truncates, so a remainder adds one second: 20.5 s gives 21, and 20 s stays 20.
std::int64_t wholeSecondsUp(nanoseconds span) {
  const auto whole = std::chrono::duration_cast<seconds>(span);
  return whole.count() + (whole < span ? 1 : 0);
}

// The wall-clock second of an expiry, less the margin, on the boot clock.
nanoseconds leaseDue(const lastPush& last, const agentPacing& pacing, nanoseconds bootNow, std::int64_t wallNow) {
  return bootNow + seconds(last.earliestExpiry - wallNow) - pacing.leaseMargin;
}

}  // namespace

renewalDecision decideRenewal(const renewalReadings& r, const agentPacing& pacing) {
  // The order matters: a first push and a settled network go ahead between ticks too, while
  // everything below waits for a tick.
  if (!r.last) return {true, ""};
  if (r.networkSettled) return {true, "rede mudou — renovando"};
  if (!r.atTick) return {};

  const lastPush& last = *r.last;
  const nanoseconds sinceEnd = r.bootNow - last.endedAt;
  // Tested before the retry wait, so a corrected token is tried at the next tick instead of after
  // the rest of the wait.
  if (last.end != pushEnd::succeeded && r.configChanged) return {true, "configuração mudou — renovando"};
  if (last.end != pushEnd::succeeded) {
    if (sinceEnd < last.retryAfter) return {};
    // The reason is given only for a retry sooner than the period; one that waited the full period
    // is logged like a steady renewal.
    return {true, last.retryAfter < r.period ? "nova tentativa após falha — renovando" : ""};
  }

  // With a 10 s tick the grace is 0.5 s, so a spacing of 30 s is met from 29.5 s on.
  const bool spaced = r.bootNow - last.startedAt >= pacing.minSpacing - tickGrace(pacing);
  if (last.latestExpiry != 0 && r.wallNow >= last.latestExpiry && spaced) {
    return {true, "acesso expirou — renovando"};
  }
  if (sinceEnd >= r.period) return {true, ""};
  // The next renewal comes at the first tick a period after the last push ended.
  const std::int64_t nextRenewal = r.wallNow + wholeSecondsUp(r.period - sinceEnd + pacing.tick);
  const std::int64_t marginSeconds = wholeSecondsUp(pacing.leaseMargin);
  // With a 300 s period, 290 s gone and a 10 s tick, the next renewal counts as 20 s away: an
  // entry with 15 s left is renewed now, one with 25 s left waits for the renewal.
  if (last.earliestExpiry != 0 && last.earliestExpiry < nextRenewal &&
      r.wallNow >= last.earliestExpiry - marginSeconds && spaced) {
    return {true, "acesso expira antes da próxima renovação — renovando"};
  }
  return {};
}

nanoseconds networkPushDue(nanoseconds settledAt, std::optional<nanoseconds> lastNetworkPushStart,
                           const agentPacing& pacing) {
  if (!lastNetworkPushStart) return settledAt;
  return std::max(settledAt, *lastNetworkPushStart + pacing.minSpacing);
}

nanoseconds nextPlannedPush(const lastPush& last, nanoseconds period, const agentPacing& pacing, nanoseconds bootNow,
                            std::int64_t wallNow) {
  if (last.end != pushEnd::succeeded) return last.endedAt + last.retryAfter;
  const nanoseconds renewal = last.endedAt + period;
  if (last.earliestExpiry == 0) return renewal;
  // The lease time may already have passed; the spacing from the last start then sets the earliest
  // moment.
  const nanoseconds lease = std::max(leaseDue(last, pacing, bootNow, wallNow), last.startedAt + pacing.minSpacing);
  return std::min(renewal, lease);
}

std::optional<lastPush> recordedPush(const state& record, nanoseconds bootNow, std::int64_t wallNow, nanoseconds period,
                                     const agentPacing& pacing, double jitter) {
  if (record.LastPushAt <= 0 || record.LastPushAt > wallNow) return std::nullopt;
  lastPush last;
  // The record holds a single time, so start and end coincide. A push from before the last boot
  // can give a negative value, which the signed type holds.
  last.endedAt = last.startedAt = bootNow - seconds(wallNow - record.LastPushAt);
  const std::optional<pushEnd> stored = pushEndNamed(record.LastPushEnd);
  const bool gotThrough = (record.V4 && record.V4->OK) || (record.V6 && record.V6->OK);
  // A file written before the class was kept: a failure is taken as one
  // that got no answer, which is tried again soonest.
  last.end = stored ? *stored : gotThrough ? pushEnd::succeeded : pushEnd::unanswered;
  if (last.end == pushEnd::succeeded) {
    const grant granted = grantOf(record.V4.value_or(pushResult{}), record.V6.value_or(pushResult{}), wallNow);
    last.earliestExpiry = granted.earliest;
    last.latestExpiry = granted.latest;
  } else if (last.end == pushEnd::unanswered) {
    // Clamped before narrowing to int; a count of zero or less is taken as the first failure.
    const auto failures = static_cast<int>(std::clamp<std::int64_t>(record.FailedPushes, 1, 64));
    last.retryAfter = unansweredRetry(failures, period, pacing, jitter);
  } else {
    last.retryAfter = period;
  }
  return last;
}

startPlan planAtStart(const state& record, bool defaultRoute, nanoseconds bootNow, std::int64_t wallNow,
                      nanoseconds period, const agentPacing& pacing, double jitter) {
  const std::optional<lastPush> recorded = recordedPush(record, bootNow, wallNow, period, pacing, jitter);
  // A last push is dropped when due, so decideRenewal pushes at its first call even if no default
  // route allowed a push at start.
  const bool due = !recorded || bootNow - recorded->endedAt >= period || recorded->end == pushEnd::unanswered ||
                   recorded->end == pushEnd::notSent;
  if (due) return {std::nullopt, defaultRoute};
  return {recorded, false};
}

nanoseconds firstTickAtOrAfter(nanoseconds when, nanoseconds origin, nanoseconds tick) {
  if (when <= origin) return origin;
  // Rounds up to a whole tick: with 10 s ticks, 25 s after origin becomes 30 s, and exactly 30 s
  // stays 30 s.
  const auto ticks = (when - origin + tick - nanoseconds(1)) / tick;
  return origin + ticks * tick;
}

nanoseconds unansweredRetry(int failuresInARow, nanoseconds period, const agentPacing& pacing, double jitter) {
  nanoseconds delay = pacing.retryBase;
  // Stopping at the period keeps a long run of failures from overflowing. From a base of 30 s, the
  // third failure gives 120 s.
  for (int i = 1; i < failuresInARow && delay < period; ++i) delay *= 2;
  const auto jittered = std::chrono::duration_cast<nanoseconds>(std::min(delay, period) * jitter);
  // Capped again because jitter can lift it past the period: 300 s times 1.2 would be 360 s.
  return std::min(jittered, period);
}

nanoseconds refusedRetry(long status, std::int64_t retryAfterSeconds, nanoseconds period, const agentPacing& pacing) {
  if ((status == 429 || status == 503) && retryAfterSeconds >= 0) {
    const nanoseconds asked = seconds(retryAfterSeconds);
    // A wait outside the range is not clamped to its nearer end: with a 30 s base and a 300 s
    // period, both 10 s and 600 s give 300 s.
    if (asked >= pacing.retryBase && asked <= period) return asked;
  }
  return period;
}

nanoseconds retryDelay(pushEnd end, const cycleOutcome& outcome, int unansweredInARow, nanoseconds period,
                       const agentPacing& pacing, double jitter) {
  switch (end) {
    case pushEnd::unanswered:
      return unansweredRetry(unansweredInARow, period, pacing, jitter);
    case pushEnd::refused: {
      // The server is up and has decided: the longest wait any answer asked for.
      nanoseconds delay{0};
      for (const familyOutcome* family : {&outcome.v4, &outcome.v6}) {
        // A family without an answer has no say in the wait. If one answer asks for 60 s and the
        // other gives no usable wait, the period wins as the longer.
        if (family->end != requestEnd::answered) continue;
        delay = std::max(delay, refusedRetry(static_cast<long>(family->status), family->retryAfter, period, pacing));
      }
      return delay;
    }
    case pushEnd::succeeded:
    case pushEnd::notSent:
      break;
  }
  return period;
}

}  // namespace tavrel
