// The events that the channels tell of (the hook, the desktop, a monitor),
// and the entries a push granted.
#pragma once

#include <cstdint>
#include <string_view>

#include "update/push_result.h"

namespace tavrel {

enum class pushEvent {
  none,
  released,        // "liberado": access is whole again
  addressChanged,  // "ip-mudou": access still, on another address
  failed,          // "falhou": a family that applies stopped getting through, or the configuration broke
  expired          // "expirou": every entry of the last success lapsed
};

// The event's word, as a hook receives it: "liberado", "ip-mudou", "falhou",
// "expirou"; "" for none.
std::string_view eventWord(pushEvent event);

// The entries a push granted: the earliest and the latest expiry among its
// successful records whose expiry lies after `after`; 0 when there is none.
struct grant {
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
};
grant grantOf(const pushResult& v4, const pushResult& v6, std::int64_t after = 0);

}  // namespace tavrel
