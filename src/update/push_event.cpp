#include "update/push_event.h"

#include <algorithm>

namespace tavrel {

std::string_view eventWord(pushEvent event) {
  switch (event) {
    case pushEvent::released: return "liberado";
    case pushEvent::addressChanged: return "ip-mudou";
    case pushEvent::failed: return "falhou";
    case pushEvent::expired: return "expirou";
    case pushEvent::none: break;
  }
  return "";
}

namespace {

bool ok(const std::optional<pushResult>& record) { return record && record->OK; }

}  // namespace

pushEvent eventOf(const state& before, const pushResult& v4, const pushResult& v6) {
  const bool hadAccess = ok(before.V4) || ok(before.V6);
  if (v4.OK || v6.OK) {
    if (!hadAccess) return pushEvent::released;
    if ((v4.OK && ok(before.V4) && v4.IP != before.V4->IP) || (v6.OK && ok(before.V6) && v6.IP != before.V6->IP)) {
      return pushEvent::addressChanged;
    }
    return pushEvent::none;
  }
  const bool wasFailing = before.V4 && before.V6 && !hadAccess;
  return wasFailing ? pushEvent::none : pushEvent::failed;
}

grant grantOf(const pushResult& v4, const pushResult& v6, std::int64_t after) {
  grant granted;
  for (const pushResult* record : {&v4, &v6}) {
    if (!record->OK || record->ExpiresAt <= after) continue;
    if (granted.earliest == 0 || record->ExpiresAt < granted.earliest) granted.earliest = record->ExpiresAt;
    granted.latest = std::max(granted.latest, record->ExpiresAt);
  }
  return granted;
}

eventFacts factsOfLapse(const state& record) {
  eventFacts facts;
  facts.event = pushEvent::expired;
  facts.expiresAt = record.GrantedUntil;
  facts.error = failureText(record.V4, record.V6);
  facts.readableError = readableFailureText(record.V4, record.V6);
  return facts;
}

}  // namespace tavrel
