#include "update/verdict.h"

#include <algorithm>
#include <limits>

#include "files/local_time.h"
#include "files/text.h"

namespace tavrel {

namespace {

constexpr std::int64_t aliveWindowSeconds = 45;
// A heartbeat further ahead than this was not written by an agent that runs now.
constexpr std::int64_t aliveAheadSeconds = 30;

// What the state file keeps of one family.
struct familyRecord {
  const std::optional<pushResult>& record;
  std::string_view end;
  const std::optional<requestEnding>& failure;
  std::int64_t heldUntil, serverDate, receivedAt;
};

// How a failed request ended, where an older file kept no facts of it: the
// word it recorded, and the text, which is shown as it is.
requestEnding recordedEnding(const familyRecord& kept) {
  if (kept.failure) return *kept.failure;
  requestEnding how;
  how.end = kept.end == "refused"          ? requestEnd::answered
            : kept.end == "not-applicable" ? requestEnd::notApplicable
            : kept.end == "not-sent"       ? requestEnd::notSent
                                           : requestEnd::unanswered;
  how.cause = kept.record->Error;
  return how;
}

// The seconds from an answer to its expiry, on this host's clock, where the
// answer had no Date and that is too short to be true (clockDoubtSeconds).
std::optional<std::int64_t> doubtedExpiry(std::int64_t expiresAt, const familyRecord& kept) {
  if (expiresAt == 0 || kept.serverDate > 0 || kept.receivedAt <= 0) return std::nullopt;
  std::int64_t life = 0;
  if (__builtin_sub_overflow(expiresAt, kept.receivedAt, &life) || life >= clockDoubtSeconds) return std::nullopt;
  return life;
}

familyVerdict familyOf(const familyRecord& kept, bool leftOut, std::int64_t now) {
  familyVerdict family;
  if (leftOut) {
    family.where = standing::leftOut;
    return family;
  }
  if (!kept.record) return family;
  family.grantedAt = kept.receivedAt;
  if (kept.record->OK) {
    family.where = standing::granted;
    family.address = kept.record->IP;
    family.list = kept.record->List;
    family.clockDoubt = doubtedExpiry(kept.record->ExpiresAt, kept);
    // A server may give no expiry, or one this host cannot place: the entry holds then.
    family.expiresAt = kept.record->ExpiresAt == 0 || family.clockDoubt
                           ? 0
                           : localExpiry(kept.record->ExpiresAt, kept.serverDate, kept.receivedAt);
    family.holds = family.expiresAt == 0 || family.expiresAt > now;
    if (!family.holds) family.where = standing::lapsed;
    return family;
  }
  family.how = recordedEnding(kept);
  if (family.how.end == requestEnd::notApplicable) {
    family.where = standing::notApplicable;
    return family;
  }
  family.where = standing::failed;
  // An entry kept from an answer whose expiry could not be placed is not
  // counted on while pushes fail.
  const std::int64_t held = kept.heldUntil == 0 || doubtedExpiry(kept.heldUntil, kept)
                                ? 0
                                : localExpiry(kept.heldUntil, kept.serverDate, kept.receivedAt);
  family.holds = held > now;
  family.expiresAt = family.holds ? held : 0;
  return family;
}

// How an older file, without v6_end, told a failed IPv6: reaching no server was normal.
std::string legacyV6End(const state& record) {
  if (!record.V6End.empty() || !record.V6 || record.V6->OK) return record.V6End;
  return record.V6Unavailable.value_or(true) ? "not-applicable" : "unanswered";
}

bool applies(const familyVerdict& family) {
  return family.where != standing::notApplicable && family.where != standing::leftOut;
}

// Every applicable family got through and holds its entry, whatever the switch says.
bool standingsWhole(const verdict& v) {
  bool any = false;
  for (const familyVerdict* family : {&v.v4, &v.v6}) {
    if (!applies(*family)) continue;
    if (family->where != standing::granted || !family->holds) return false;
    any = true;
  }
  return any;
}

// A failure at risk of costing the access: the configuration broke, no agent
// renews, nothing is planned, an applicable family failed and holds no entry
// or one that lapses before the next attempt, or an entry lapsed.
bool atRisk(const verdict& v) {
  if (v.overall == access::configBroken || !v.agentAlive || v.nextAttemptAt == 0) return true;
  bool failed = false;
  for (const familyVerdict* family : {&v.v4, &v.v6}) {
    if (family->where != standing::failed) continue;
    failed = true;
    if (family->expiresAt == 0 || family->expiresAt < v.nextAttemptAt) return true;
  }
  return !failed;  // nothing failed, yet access is not whole: an entry lapsed
}

pushEvent eventOf(const verdict& was, const verdict& is, std::vector<addressFamily>& lapsed) {
  if (is.overall == access::configBroken && was.overall != access::configBroken) return pushEvent::failed;
  if (is.overall != access::disconnected && !is.stateDamage.empty() && was.stateDamage.empty()) {
    return pushEvent::failed;
  }
  const addressFamily both[] = {addressFamily::v4, addressFamily::v6};
  if (is.overall != access::configBroken) {
    for (addressFamily family : both) {
      if (is[family].where == standing::failed && was[family].where != standing::failed) return pushEvent::failed;
    }
  }
  if (is.overall != access::disconnected && was.overall != access::disconnected) {
    for (addressFamily family : both) {
      if (applies(is[family]) && was[family].holds && !is[family].holds) lapsed.push_back(family);
    }
    if (!lapsed.empty()) return pushEvent::expired;
  }
  if (wholeAccess(is) && !wholeAccess(was)) return pushEvent::released;
  for (addressFamily family : both) {
    if (was[family].where == standing::granted && is[family].where == standing::granted &&
        was[family].address != is[family].address) {
      return pushEvent::addressChanged;
    }
  }
  return pushEvent::none;
}

}  // namespace

fixKind fixOf(const verdict& v) {
  if (v.overall == access::configBroken) return fixKind::configuration;
  if (!v.stateDamage.empty()) return fixKind::stateFile;
  // The most telling first: a token refused, a clock that puts the
  // server's certificate outside its dates, no answer, an answer.
  fixKind fix = fixKind::none;
  for (const familyVerdict* family : {&v.v4, &v.v6}) {
    if (family->where != standing::failed) continue;
    if (family->refused() && (family->how.status == 401 || family->how.status == 403)) return fixKind::token;
    if (family->how.kind == failureKind::certificateDates) {
      fix = fixKind::clock;
    } else if (family->how.end == requestEnd::unanswered && fix != fixKind::clock) {
      fix = fixKind::network;
    } else if (fix == fixKind::none) {
      fix = fixKind::answer;
    }
  }
  return fix;
}

std::int64_t localExpiry(std::int64_t expiresAt, std::int64_t serverDate, std::int64_t receivedAt) {
  if (serverDate <= 0 || receivedAt <= 0) return expiresAt;
  std::int64_t lifetime, local;
  if (__builtin_sub_overflow(expiresAt, serverDate, &lifetime) || __builtin_add_overflow(receivedAt, lifetime, &local)) {
    return expiresAt;
  }
  return local;
}

std::optional<std::int64_t> clockDoubtOf(const verdict& v) { return v.v4.clockDoubt ? v.v4.clockDoubt : v.v6.clockDoubt; }

bool agentAlive(const state& record, std::int64_t nowNanoseconds) {
  if (record.AgentAlive <= 0) return false;
  // The heartbeat is a whole second and now has a fraction, so an age of 45
  // whole seconds is at least 45.0 s: too old.
  const std::int64_t now = wholeSeconds(nowNanoseconds);
  if (record.AgentAlive > now) return record.AgentAlive - now <= aliveAheadSeconds;
  return now - record.AgentAlive < aliveWindowSeconds;
}

verdict judge(const state& record, std::int64_t nowNanoseconds) {
  const std::int64_t now = wholeSeconds(nowNanoseconds);
  verdict v;
  v.agentAlive = agentAlive(record, nowNanoseconds);
  v.lastPushAt = record.LastPushAt;
  v.v4 = familyOf({record.V4, record.V4End, record.V4Failure, record.V4HeldUntil, record.V4ServerDate,
                   record.V4ReceivedAt},
                  record.Families == "ipv6", now);
  const std::string v6End = legacyV6End(record);
  v.v6 = familyOf({record.V6, v6End, record.V6Failure, record.V6HeldUntil, record.V6ServerDate, record.V6ReceivedAt},
                  record.Families == "ipv4", now);
  for (const familyVerdict* family : {&v.v4, &v.v6}) {
    if (!family->holds || family->expiresAt == 0) continue;
    if (v.earliestHeld == 0 || family->expiresAt < v.earliestHeld) v.earliestHeld = family->expiresAt;
    v.latestHeld = std::max(v.latestHeld, family->expiresAt);
  }
  // A server that refused with 429 or 503 may ask to be called again after a while.
  for (const familyVerdict* family : {&v.v4, &v.v6}) {
    const requestEnding& how = family->how;
    if (!family->refused() || (how.status != 429 && how.status != 503) || how.retryAfter < 0) continue;
    v.comeBackAt = std::max(v.comeBackAt, record.LastPushAt + how.retryAfter);
  }
  v.holdsAll = standingsWhole(v);
  v.failingSince = record.FailingSince;
  v.failedPushes = std::max<std::int64_t>(record.FailedPushes, 0);
  v.stateDamage = record.Damage;

  if (!record.Enabled) {
    v.overall = access::disconnected;
    return v;
  }
  if (!record.ConfigError.empty() && v.agentAlive) {
    v.overall = access::configBroken;
    v.configError = record.ConfigError;
    return v;
  }
  int granted = 0, wanting = 0;
  for (const familyVerdict* family : {&v.v4, &v.v6}) {
    if (!applies(*family)) continue;
    ++(family->where == standing::granted ? granted : wanting);
  }
  v.overall = granted == 0 ? access::none : wanting == 0 ? access::whole : access::partial;
  if (v.agentAlive) v.nextAttemptAt = record.NextPushAt;
  return v;
}

bool wholeAccess(const verdict& v) {
  return v.overall != access::configBroken && v.stateDamage.empty() && v.holdsAll;
}

decision decide(const verdict& was, const state& record, std::int64_t nowNanoseconds, changeCause cause) {
  decision made;
  made.was = was;
  made.is = judge(record, nowNanoseconds);
  made.fix = fixOf(made.is);
  if (cause == changeCause::unrecorded || cause == changeCause::othersPush) return made;
  made.event = eventOf(was, made.is, made.lapsed);
  // Besides a push, only a lapse, the configuration and the state file itself change what is told.
  const bool configuration = was.overall == access::configBroken || made.is.overall == access::configBroken;
  const bool stateFile = was.stateDamage != made.is.stateDamage;
  if (cause == changeCause::none && made.event != pushEvent::expired && !configuration && !stateFile) {
    made.event = pushEvent::none;
  }
  if (made.is.overall == access::disconnected) {
    made.signal = monitorSignal::none;
  } else if (cause == changeCause::push) {
    made.signal = wholeAccess(made.is) ? monitorSignal::success
                  : atRisk(made.is)    ? monitorSignal::atRisk
                                       : monitorSignal::blip;
  } else {
    switch (made.event) {
      case pushEvent::released: made.signal = monitorSignal::success; break;
      case pushEvent::failed:
      case pushEvent::expired: made.signal = monitorSignal::atRisk; break;
      case pushEvent::addressChanged:
      case pushEvent::none: made.signal = monitorSignal::none; break;
    }
  }
  return made;
}

expiries expiriesOf(const verdict& v, standing where) {
  expiries found;
  for (const familyVerdict* family : {&v.v4, &v.v6}) {
    if (family->where != where || family->expiresAt == 0) continue;
    if (found.earliest == 0 || family->expiresAt < found.earliest) found.earliest = family->expiresAt;
    found.latest = std::max(found.latest, family->expiresAt);
  }
  return found;
}

std::string failedFamiliesText(const verdict& v, bool readable) {
  if (v.overall == access::configBroken) return "config: " + visibleText(v.configError);
  if (!v.stateDamage.empty()) return "estado danificado: " + visibleText(v.stateDamage);
  return familyFailuresText(v, readable);
}

std::string familyFailuresText(const verdict& v, bool readable) {
  const auto textOf = [readable](const familyVerdict& family) {
    if (family.where != standing::failed) return std::string();
    return visibleText(readable ? readableEnding(family.how) : shownEnding(family.how));
  };
  return familiesText(textOf(v.v4), textOf(v.v6));
}

std::string clockDoubtText(std::int64_t secondsToExpiry) {
  // Without the server's time only a bound is known: the entry's whole life
  // less what is left of it here.
  const std::string count = std::to_string(secondsToExpiry < 0 ? -secondsToExpiry : secondsToExpiry);
  const std::string expiry = secondsToExpiry >= 0 ? "vence " + count + " s depois da resposta"
                                                  : "venceu " + count + " s antes da resposta";
  const std::string ahead = secondsToExpiry >= 0 ? "em quase todo o prazo que o servidor dá"
                                                 : "em mais de " + count + " s";
  return "o relógio deste host e o do servidor discordam: por este relógio, a entrada que o servidor deu " + expiry +
         ", e o servidor não envia Date; este relógio deve estar adiantado " + ahead +
         " (confira com: timedatectl); renovando a cada período";
}

std::string failingFamilies(const verdict& v) {
  const bool four = v.v4.where == standing::failed, six = v.v6.where == standing::failed;
  if (four && six) return "IPv4 e IPv6";
  return four ? "IPv4" : six ? "IPv6" : "";
}

std::string briefFailure(addressFamily family, const familyVerdict& got) {
  return std::string(familyLabel(family)) + " " + briefEnding(got.how);
}

std::string_view accessWord(access overall) {
  switch (overall) {
    case access::disconnected: return "disconnected";
    case access::configBroken: return "config-broken";
    case access::whole: return "whole";
    case access::partial: return "partial";
    case access::none: break;
  }
  return "none";
}

std::string_view standingWord(standing where) {
  switch (where) {
    case standing::granted: return "granted";
    case standing::lapsed: return "lapsed";
    case standing::failed: return "failed";
    case standing::notApplicable: return "not-applicable";
    case standing::leftOut: return "left-out";
    case standing::unknown: break;
  }
  return "unknown";
}

}  // namespace tavrel
