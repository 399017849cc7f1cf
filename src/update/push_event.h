// What a push changed for the user: the events that the channels (the hook,
// the desktop, a monitor) tell of, and the facts they are told.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "files/state_file.h"
#include "update/push_result.h"

namespace tavrel {

enum class pushEvent {
  none,
  released,        // "liberado": access again, after none
  addressChanged,  // "ip-mudou": access still, on another address
  failed,          // "falhou": the first failure of a run
  expired          // "expirou": every entry of the last success lapsed
};

// The event's word, as a hook receives it: "liberado", "ip-mudou", "falhou",
// "expirou"; "" for none.
std::string_view eventWord(pushEvent event);

// The event a push brings, from the records the state file held before it and
// the new ones: at most one, the first that applies of liberado, ip-mudou and
// falhou. A failure after a failure is no event.
pushEvent eventOf(const state& before, const pushResult& v4, const pushResult& v6);

// The entries a push granted: the earliest and the latest expiry among its
// successful records whose expiry lies after `after`; 0 when there is none.
struct grant {
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
};
grant grantOf(const pushResult& v4, const pushResult& v6, std::int64_t after = 0);

// What the channels are told of a push, or of a lapse.
struct eventFacts {
  pushEvent event = pushEvent::none;
  bool pushed = false;        // the facts of a push (else of a lapse)
  bool gotThrough = false;    // the push got a family through
  bool afterFailure = false;  // the push before had failed
  std::string ipv4, ipv6;     // the addresses the server saw; empty for a family that failed
  std::string list;           // the IPv4 record's list, else the IPv6 one's
  std::int64_t expiresAt = 0;  // the earliest expiry granted
  std::string error;          // for falhou and expirou: "v4=…; v6=…"
  std::string readableError;  // the same with the server's own words for its answers
};

// The facts of a lapse: when it came, and the failures since the last success.
eventFacts factsOfLapse(const state& record);

}  // namespace tavrel
