// The verdict: what the host's access is, decided once from the state file's
// record and the present, and rendered by every channel that tells of it (the
// log, status, systemd's status text, the hook, the desktop, a monitor), so
// that none of them decides for itself and they cannot disagree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "files/state_file.h"
#include "update/push_event.h"
#include "update/push_result.h"

namespace tavrel {

// Where one address family stands.
enum class standing {
  unknown,        // not tried yet
  granted,        // its last request got through
  failed,         // it applies here, and its last request did not get through
  notApplicable,  // this host has no way to the server over it (no address or route of the family here, or
                  // none for the server's name): normal, and no failure
  leftOut         // the user left it out (familias)
};

struct familyVerdict {
  standing where = standing::unknown;
  std::string address;  // granted: the address the server saw
  std::string list;     // granted: the list it is on
  // granted: its expiry; failed: the expiry an earlier success still holds
  // (0 when nothing is held).
  std::int64_t expiresAt = 0;
  std::string error;     // failed or notApplicable: the record's error, as stored
  bool refused = false;  // failed: the server answered, and refused

  bool operator==(const familyVerdict&) const = default;
};

// The access as a whole.
enum class access {
  disconnected,  // renewal is off
  configBroken,  // connected, and the configuration cannot be used: nothing is renewed
  whole,         // every family that applies got through
  partial,       // some got through, some failed
  none           // none got through (or none was tried yet)
};

struct verdict {
  access overall = access::disconnected;
  familyVerdict v4, v6;
  std::string configError;    // configBroken: why, in words for people
  bool agentAlive = false;    // an agent beats, so someone renews
  // Every applicable family got through and its entry has not lapsed,
  // whatever the switch says (once pushes on a disconnected host too).
  bool holdsAll = false;
  std::int64_t lastPushAt = 0;
  // The entries the server holds now, granted or kept across failures: the
  // earliest and the latest expiry still ahead; 0 when none is.
  std::int64_t earliestHeld = 0;
  std::int64_t latestHeld = 0;
  // When the next attempt is planned (Unix seconds); 0 when none is: no agent
  // alive, disconnected, or a configuration that cannot be used.
  std::int64_t nextAttemptAt = 0;
  // Since when an applicable family keeps failing, and in how many pushes in a row.
  std::int64_t failingSince = 0;
  std::int64_t failedPushes = 0;

  const familyVerdict& operator[](addressFamily family) const { return family == addressFamily::v6 ? v6 : v4; }
  bool operator==(const verdict&) const = default;
};

// The verdict of record at nowNanoseconds (the wall clock). Pure; never fails.
verdict judge(const state& record, std::int64_t nowNanoseconds);

// Whether the agent that last beat in record is alive at now: its heartbeat
// less than 45 s old, and not more than 30 s in the future (a clock set back
// a little); an agent killed while the clock was far ahead left a heartbeat
// there that nobody beats.
bool agentAlive(const state& record, std::int64_t nowNanoseconds);

// Whether the access is whole, with every entry held: holdsAll, unless the
// configuration broke.
bool wholeAccess(const verdict& v);

// The event that the change from before to after brings, if any: falhou when
// an applicable family stops getting through or the configuration breaks
// while connected; else liberado when access becomes whole again; else
// ip-mudou when a family got through on another address.
pushEvent eventBetween(const verdict& before, const verdict& after);

// The earliest and the latest expiry of the families that stand where, lapsed
// or not; 0 for none (a family without an expiry counts for none).
struct expiries {
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
};
expiries expiriesOf(const verdict& v, standing where);

// The failed families' errors as the hook's TAVREL_WL_ERROR and the log give
// them: "v4=<error>; v6=<error>", empty for a family that did not fail; for
// a configuration that broke, "config: <why>".
std::string failedFamiliesText(const verdict& v);

// "IPv4", "IPv6" or "IPv4 e IPv6": the families that fail.
std::string failingFamilies(const verdict& v);

// A failed family in a few words, for a status line, without the server's
// URL: "IPv4 recusado (HTTP 403)", "IPv6 sem resposta (conexão recusada)".
std::string briefFailure(addressFamily family, const familyVerdict& got);

}  // namespace tavrel
