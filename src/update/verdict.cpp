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

familyVerdict familyOf(const std::optional<pushResult>& record, std::string_view end, std::int64_t held,
                       bool leftOut, std::int64_t now) {
  familyVerdict family;
  if (leftOut) {
    family.where = standing::leftOut;
    return family;
  }
  if (!record) return family;
  if (record->OK) {
    family.where = standing::granted;
    family.address = record->IP;
    family.list = record->List;
    family.expiresAt = record->ExpiresAt;
    return family;
  }
  family.error = record->Error;
  if (end == "not-applicable") {
    family.where = standing::notApplicable;
    return family;
  }
  family.where = standing::failed;
  family.refused = end == "refused";
  family.expiresAt = held > now ? held : 0;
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

// Got through, with an entry that has not lapsed (a server may give no expiry).
bool live(const familyVerdict& family, std::int64_t now) {
  return family.where == standing::granted && (family.expiresAt == 0 || family.expiresAt > now);
}

// Every applicable family got through and holds its entry, whatever the switch says.
bool standingsWhole(const verdict& v, std::int64_t now) {
  bool any = false;
  for (const familyVerdict* family : {&v.v4, &v.v6}) {
    if (!applies(*family)) continue;
    if (!live(*family, now)) return false;
    any = true;
  }
  return any;
}

}  // namespace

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
  v.v4 = familyOf(record.V4, record.V4End, record.V4HeldUntil, record.Families == "ipv6", now);
  v.v6 = familyOf(record.V6, legacyV6End(record), record.V6HeldUntil, record.Families == "ipv4", now);
  for (const familyVerdict* family : {&v.v4, &v.v6}) {
    if (family->expiresAt <= now || (family->where != standing::granted && family->where != standing::failed)) continue;
    if (v.earliestHeld == 0 || family->expiresAt < v.earliestHeld) v.earliestHeld = family->expiresAt;
    v.latestHeld = std::max(v.latestHeld, family->expiresAt);
  }
  v.holdsAll = standingsWhole(v, now);
  v.failingSince = record.FailingSince;
  v.failedPushes = std::max<std::int64_t>(record.FailedPushes, 0);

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

expiries expiriesOf(const verdict& v, standing where) {
  expiries found;
  for (const familyVerdict* family : {&v.v4, &v.v6}) {
    if (family->where != where || family->expiresAt == 0) continue;
    if (found.earliest == 0 || family->expiresAt < found.earliest) found.earliest = family->expiresAt;
    found.latest = std::max(found.latest, family->expiresAt);
  }
  return found;
}

bool wholeAccess(const verdict& v) { return v.overall != access::configBroken && v.holdsAll; }

pushEvent eventBetween(const verdict& before, const verdict& after) {
  if (after.overall == access::configBroken) {
    return before.overall == access::configBroken ? pushEvent::none : pushEvent::failed;
  }
  for (addressFamily family : {addressFamily::v4, addressFamily::v6}) {
    if (after[family].where == standing::failed && before[family].where != standing::failed) return pushEvent::failed;
  }
  if (wholeAccess(after) && !wholeAccess(before)) return pushEvent::released;
  for (addressFamily family : {addressFamily::v4, addressFamily::v6}) {
    if (before[family].where == standing::granted && after[family].where == standing::granted &&
        before[family].address != after[family].address) {
      return pushEvent::addressChanged;
    }
  }
  return pushEvent::none;
}

std::string failedFamiliesText(const verdict& v) {
  if (v.overall == access::configBroken) return "config: " + visibleText(v.configError);
  const auto errorOf = [](const familyVerdict& family) {
    return family.where == standing::failed ? visibleText(family.error) : std::string();
  };
  return "v4=" + errorOf(v.v4) + "; v6=" + errorOf(v.v6);
}

std::string failingFamilies(const verdict& v) {
  const bool four = v.v4.where == standing::failed, six = v.v6.where == standing::failed;
  if (four && six) return "IPv4 e IPv6";
  return four ? "IPv4" : six ? "IPv6" : "";
}

std::string briefFailure(addressFamily family, const familyVerdict& got) {
  // An answer's failure reads "HTTP 403: body" or "resposta inválida: body";
  // a request's, "Post \"URL\": cause", the URL quoted with its own quotes escaped.
  const std::string_view error = got.error;
  std::string_view cause = error;
  if (error.rfind("HTTP ", 0) == 0 || error.rfind("resposta inválida", 0) == 0) {
    cause = error.substr(0, error.find(':'));
  } else if (error.find(" \"") != std::string_view::npos) {
    for (std::size_t at = error.find(" \"") + 2; at + 2 < error.size(); ++at) {
      if (error[at] == '\\') {
        ++at;
      } else if (error.compare(at, 3, "\": ") == 0) {
        cause = error.substr(at + 3);
        break;
      }
    }
  }
  return std::string(familyLabel(family)) + (got.refused ? " recusado (" : " sem resposta (") + visibleText(cause) + ")";
}

}  // namespace tavrel
