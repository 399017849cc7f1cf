#include "agent/plan.h"

#include <algorithm>

#include "update/verdict.h"

namespace tavrel {

namespace {

using std::chrono::seconds;

constexpr std::string_view retryReason = "nova tentativa após falha — renovando";
constexpr std::string_view leaseReason = "acesso expira antes da próxima renovação — renovando";

nanoseconds scaled(nanoseconds span, double factor) {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double, std::nano>(span) * factor);
}

}  // namespace

nanoseconds unansweredRetry(int unansweredInARow, nanoseconds period, const agentPacing& pacing, planDraw draw) {
  nanoseconds delay = pacing.retryBase;
  for (int i = 1; i < unansweredInARow && delay < period; ++i) delay *= 2;
  // The cap before the jitter: at the period itself the draws still spread.
  // Half the wait is drawn: a fleet that an outage threw into the same
  // ladder of retries comes back spread, not in waves (see tools/fleet).
  return scaled(std::min(delay, period), 0.5 + 0.5 * draw);
}

nanoseconds askedRetry(std::int64_t asked, const agentPacing& pacing, planDraw draw) {
  const nanoseconds wait = std::clamp<nanoseconds>(seconds(asked), pacing.retryBase, pacing.retryAfterCap);
  return scaled(wait, 1.0 + pacing.retryAfterSpread * draw);
}

plannedPush planAfter(const pushFacts& p, nanoseconds period, const agentPacing& pacing, planDraw draw,
                      std::optional<nanoseconds> firstPeriodFrom) {
  if (p.end == pushEnd::unanswered) {
    const nanoseconds wait = unansweredRetry(p.unansweredInARow, period, pacing, draw);
    return {p.endedAt + wait, wait < period ? retryReason : std::string_view()};
  }
  // A server that asked to be called back later is not called sooner, whatever lapses meanwhile.
  if (p.end == pushEnd::refused && p.retryAfter >= 0) {
    const nanoseconds wait = askedRetry(p.retryAfter, pacing, draw);
    return {p.endedAt + wait, wait < period ? retryReason : std::string_view()};
  }
  // Only a renewal of access granted spreads over the whole first period: a
  // server that refused, or a push that could not be sent, waits its window.
  if (p.end != pushEnd::succeeded) firstPeriodFrom.reset();
  const nanoseconds spread = scaled(period, pacing.renewalSpread);
  nanoseconds last = firstPeriodFrom ? *firstPeriodFrom + period : p.endedAt + period;
  nanoseconds first = firstPeriodFrom ? *firstPeriodFrom : last - spread;
  // Counted from the push's end: a slow answer, often a loaded server's,
  // never brings the next request sooner.
  const nanoseconds spaced = p.endedAt + pacing.minSpacing;
  if (first < spaced) {
    // Where the spacing leaves the window less room than a renewal's spread
    // (a period of 30 s), the window keeps its width past the period, so
    // that a fleet started together still spreads.
    const nanoseconds width = last - first;
    first = spaced;
    if (last - first < spread) last = first + width;
  }
  plannedPush next{first + scaled(last - first, draw), ""};
  if (p.earliestLapse) {
    const nanoseconds due = std::max(*p.earliestLapse - pacing.leaseMargin, spaced);
    if (next.at > due) next = {due, leaseReason};
  }
  return next;
}

std::optional<pushFacts> recordedPush(const state& record, nanoseconds clockNow, std::int64_t wallNow) {
  if (record.LastPushAt <= 0 || record.LastPushAt > wallNow) return std::nullopt;
  const auto onClock = [&](std::int64_t wall) { return clockNow - seconds(wallNow - wall); };
  pushFacts facts;
  facts.startedAt = facts.endedAt = onClock(record.LastPushAt);
  const std::optional<pushEnd> stored = pushEndNamed(record.LastPushEnd);
  const bool gotThrough = (record.V4 && record.V4->OK) || (record.V6 && record.V6->OK);
  // A file written before the class was kept: a failure is taken as one
  // that got no answer, which is tried again soonest.
  facts.end = stored ? *stored : gotThrough ? pushEnd::succeeded : pushEnd::unanswered;
  const verdict v = judge(record, wallNow * 1'000'000'000);
  facts.whole = v.v4.where != standing::failed && v.v6.where != standing::failed;
  facts.unansweredInARow = static_cast<int>(std::clamp<std::int64_t>(record.FailedPushes, 1, 64));
  for (const familyVerdict* family : {&v.v4, &v.v6}) {
    const requestEnding& how = family->how;
    // The record keeps the push's end to the second, rounded down: the wait
    // the server asked counts from the next one, so that no restart calls sooner.
    if (family->refused() && (how.status == 429 || how.status == 503) && how.retryAfter >= 0) {
      facts.retryAfter = std::max(facts.retryAfter, how.retryAfter + 1);
    }
  }
  if (v.earliestHeld != 0) {
    facts.earliestLapse = onClock(v.earliestHeld);
    facts.latestLapse = onClock(v.latestHeld);
  }
  return facts;
}

startPlan planAtStart(std::optional<pushFacts> recorded, bool defaultRoute, nanoseconds bootNow, nanoseconds period,
                      const agentPacing& pacing, planDraw draw) {
  const auto pushWithin = [&](nanoseconds spread) {
    return startPlan{std::nullopt, std::nullopt,
                     defaultRoute ? std::optional(bootNow + scaled(spread, draw)) : std::nullopt};
  };
  if (!recorded || recorded->end == pushEnd::unanswered || recorded->end == pushEnd::notSent) {
    return pushWithin(pacing.startSpread);
  }
  // However long ago it asked: a restart is no reason to call sooner.
  if (recorded->end == pushEnd::refused && recorded->retryAfter >= 0) {
    const plannedPush next = planAfter(*recorded, period, pacing, draw);
    if (next.at > bootNow) return {recorded, next, std::nullopt};
    return pushWithin(pacing.startSpread);
  }
  if (bootNow - recorded->endedAt < period) return {recorded, planAfter(*recorded, period, pacing, draw, bootNow), {}};
  // A period old or more, as after a power cut: the entries that still hold
  // leave time, over which the fleet's start pushes spread.
  if (recorded->earliestLapse && *recorded->earliestLapse - pacing.leaseMargin > bootNow + pacing.startSpread) {
    const nanoseconds room = *recorded->earliestLapse - pacing.leaseMargin - bootNow;
    return {recorded, plannedPush{bootNow + scaled(room, draw), ""}, std::nullopt};
  }
  return pushWithin(recorded->latestLapse && *recorded->latestLapse > bootNow ? pacing.startSpread
                                                                               : pacing.lockedOutSpread);
}

renewalDecision decideRenewal(const std::optional<pushFacts>& last, const std::optional<plannedPush>& next,
                              nanoseconds now, bool atTick, bool networkSettled, bool configChanged) {
  if (!last) return {true, ""};
  if (networkSettled) return {true, "rede mudou — renovando"};
  if (atTick && !last->whole && configChanged) return {true, "configuração mudou — renovando"};
  if (!next || now < next->at) return {};
  if (last->latestLapse && now >= *last->latestLapse) return {true, "acesso expirou — renovando"};
  return {true, next->reason};
}

nanoseconds networkPushDue(nanoseconds settledAt, std::optional<nanoseconds> lastNetworkPushStart,
                           const agentPacing& pacing) {
  if (!lastNetworkPushStart) return settledAt;
  return std::max(settledAt, *lastNetworkPushStart + pacing.minSpacing);
}

recordedPlan planInRecord(state& record, nanoseconds startedAt, nanoseconds clockNow, std::int64_t wallNowNanoseconds,
                          nanoseconds period, const agentPacing& pacing, planDraw draw, bool firstPeriod) {
  recordedPlan made;
  made.facts = recordedPush(record, clockNow, wholeSeconds(wallNowNanoseconds)).value_or(pushFacts{});
  made.facts.startedAt = std::min(startedAt, made.facts.endedAt);
  made.next = planAfter(made.facts, period, pacing, draw,
                        firstPeriod ? std::optional(made.facts.endedAt) : std::nullopt);
  record.NextPushAt = wholeSeconds(wallNowNanoseconds + (made.next.at - clockNow).count());
  record.NextPushFor = record.LastPushAt;
  return made;
}

void agentPlan::start(const state& record, const std::optional<config>& cfg, bool defaultRoute, const instant& now) {
  const nanoseconds period = cfg ? cfg->period : nanoseconds(defaultPeriod);
  period_ = period;
  const startPlan plan =
      planAtStart(recordedPush(record, now.boot, now.wall()), defaultRoute, now.boot, period, pacing_, draw());
  lastAt_ = record.LastPushAt;
  v4_ = record.V4;
  v6_ = record.V6;
  if (plan.last) {
    last_ = plan.last;
    next_ = plan.next;
    firstSinceStart_ = false;
    // Its server and token are the configuration's only if the file is the one it was made with.
    if (cfg && record.ConfigStamp == cfg->stamp) pushed_ = endpoint{cfg->url, cfg->token};
  }
  startPushAt_ = plan.pushAt;
}

bool agentPlan::newer(const state& record) const {
  if (record.LastPushAt != lastAt_) return record.LastPushAt > lastAt_;
  return record.LastPushAt != 0 && (record.V4 != v4_ || record.V6 != v6_);
}

bool agentPlan::takeUp(const state& record, const config& cfg, const instant& now) {
  if (!newer(record)) return false;
  const std::optional<pushFacts> facts = recordedPush(record, now.boot, now.wall());
  if (!facts) return false;  // in the future: the clock was set back
  period_ = cfg.period;
  recordedPlan made{*facts, planAfter(*facts, cfg.period, pacing_, draw())};
  // The plan the command recorded with it, where it did: the same plan's.
  if (record.NextPushFor == record.LastPushAt && record.NextPushAt != 0) {
    made.next.at = now.boot + seconds(record.NextPushAt - now.wall());
  }
  adopt(made, record);
  pushed_.reset();
  if (record.ConfigStamp == cfg.stamp) pushed_ = endpoint{cfg.url, cfg.token};
  startPushAt_.reset();
  return true;
}

renewalDecision agentPlan::due(const config& cfg, const instant& now, bool atTick, bool networkSettled) const {
  const bool changed = last_ && (!pushed_ || cfg.url != pushed_->url || cfg.token != pushed_->token);
  return decideRenewal(last_, next_, now.boot, atTick, networkSettled, changed);
}

void agentPlan::starting(const config& cfg) {
  startPushAt_.reset();
  pushed_ = endpoint{cfg.url, cfg.token};
}

std::function<void(state&)> agentPlan::recordAfter(nanoseconds startedAt, const config& cfg, const instant& now) {
  return [this, startedAt, period = cfg.period, now](state& record) {
    adopt(planInRecord(record, startedAt, now.boot, now.wallNanoseconds, period, pacing_, draw(), firstSinceStart_),
          record);
  };
}

void agentPlan::pushed(const state& saved, nanoseconds startedAt, const config& cfg, const instant& now) {
  period_ = cfg.period;
  if (!(lastAt_ == saved.LastPushAt && v4_ == saved.V4 && v6_ == saved.V6 && last_)) {  // else recordAfter did it
    state copy = saved;
    adopt(planInRecord(copy, startedAt, now.boot, now.wallNanoseconds, cfg.period, pacing_, draw(), firstSinceStart_),
          saved);
  }
  firstSinceStart_ = false;
}

void agentPlan::periodIs(nanoseconds period) {
  if (period == period_) return;
  period_ = period;
  if (last_) next_ = planAfter(*last_, period, pacing_, draw());
}

void agentPlan::adopt(const recordedPlan& made, const state& record) {
  firstSinceStart_ = false;
  last_ = made.facts;
  next_ = made.next;
  lastAt_ = record.LastPushAt;
  v4_ = record.V4;
  v6_ = record.V6;
}

bool agentPlan::takeStart(const instant& now) {
  if (!startPushAt_ || now.boot < *startPushAt_) return false;
  startPushAt_.reset();
  return true;
}

std::optional<nanoseconds> agentPlan::wakeAt(const instant& now) const {
  if (startPushAt_) return startPushAt_;
  if (next_ && next_->at > now.boot) return next_->at;
  return std::nullopt;
}

std::int64_t agentPlan::plannedAfter() const { return last_ ? lastAt_ : 0; }

std::int64_t agentPlan::announced(const instant& now, bool connected, bool configUsable) const {
  if (!connected || !configUsable) return 0;
  const std::optional<nanoseconds> at = startPushAt_ ? startPushAt_ : next_ ? std::optional(next_->at) : std::nullopt;
  // Nothing planned yet: the first pass pushes, at the next tick at the latest.
  const nanoseconds when = at ? std::max(*at, now.boot) : now.boot + pacing_.tick;
  return wholeSeconds(now.wallNanoseconds + (when - now.boot).count());
}

}  // namespace tavrel
