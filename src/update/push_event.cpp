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

grant grantOf(const pushResult& v4, const pushResult& v6, std::int64_t after) {
  grant granted;
  for (const pushResult* record : {&v4, &v6}) {
    if (!record->OK || record->ExpiresAt <= after) continue;
    if (granted.earliest == 0 || record->ExpiresAt < granted.earliest) granted.earliest = record->ExpiresAt;
    granted.latest = std::max(granted.latest, record->ExpiresAt);
  }
  return granted;
}

}  // namespace tavrel
