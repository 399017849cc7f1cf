// The verdict and the decision: what the host's access is, judged once from
// the state file's record and the present, and everything the channels that
// tell of it need (the event, a monitor's signal, the fix to suggest), decided
// once from two verdicts. The channels (the log, status, systemd's status
// text, the hook, the desktop, a monitor) render the decision; none of them
// decides for itself, so they cannot disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/state_file.h"
#include "update/push_event.h"
#include "update/push_result.h"

namespace tavrel {

// Where one address family stands.
enum class standing {
  unknown,        // not tried yet
  granted,        // its last request got through, and the entry it was granted holds
  lapsed,         // its last request got through, and the entry it was granted lapsed since: no access
  failed,         // it applies here, and its last request did not get through
  notApplicable,  // this host has no way to the server over it (no address or route of the family here, or
                  // none for the server's name): normal, and no failure
  leftOut         // the user left it out (familias)
};

struct familyVerdict {
  standing where = standing::unknown;
  std::string address;  // granted or lapsed: the address the server saw
  std::string list;     // granted or lapsed: the list it is on
  // The entry the server holds for the family, on this host's clock: granted,
  // the one just granted; failed, the one an earlier success still holds (0
  // when none is, or it lapsed).
  std::int64_t expiresAt = 0;
  bool holds = false;  // an entry is held now (a granted one without an expiry holds too)
  requestEnding how;   // failed or notApplicable: how its request ended
  // When the family last got through, by this host's clock (Unix seconds); 0
  // when that is not on record.
  std::int64_t grantedAt = 0;
  // Granted by an answer without a Date whose expiry lay too close to its
  // arrival here to be true (clockDoubtSeconds): the seconds from the answer
  // to that expiry on this host's clock, which may lie before it. The clocks
  // disagree, so when the entry lapses here is unknown: it counts as held,
  // with no expiry, and renewal keeps to the period.
  std::optional<std::int64_t> clockDoubt = std::nullopt;

  bool refused() const { return where == standing::failed && how.end == requestEnd::answered; }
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
  // Why the state file was found damaged, while the record written back
  // after it says so (until the next push is recorded); "" otherwise.
  std::string stateDamage;
  bool agentAlive = false;    // an agent beats, so someone renews
  // Every applicable family got through and holds its entry, whatever the
  // switch says (once pushes on a disconnected host too).
  bool holdsAll = false;
  std::int64_t lastPushAt = 0;
  // The entries the server holds now, granted or kept across failures, on
  // this host's clock: the earliest and the latest; 0 when none is.
  std::int64_t earliestHeld = 0;
  std::int64_t latestHeld = 0;
  // When the next attempt is planned (Unix seconds); 0 when none is: no agent
  // alive, disconnected, or a configuration that cannot be used.
  std::int64_t nextAttemptAt = 0;
  // When a server that refused asked to be called again (its Retry-After,
  // from the last push); 0 when none did.
  std::int64_t comeBackAt = 0;
  // Since when an applicable family keeps failing, and in how many pushes in a row.
  std::int64_t failingSince = 0;
  std::int64_t failedPushes = 0;

  const familyVerdict& operator[](addressFamily family) const { return family == addressFamily::v6 ? v6 : v4; }
  bool operator==(const verdict&) const = default;
};

// No server grants an entry that lapses this soon after its answer (the
// agent renews this long before a lapse): an answer without a Date whose
// expiry is that close, or already past, on this host's clock tells that
// the two clocks disagree, not that the entry is about to lapse.
inline constexpr std::int64_t clockDoubtSeconds = 20;

// Where the clocks were found to disagree (familyVerdict::clockDoubt): the
// family's doubt, the first one's when both have one.
std::optional<std::int64_t> clockDoubtOf(const verdict& v);

// The expiry of the entry a family holds, on this host's clock: the server's
// expiry (Unix seconds by its clock) less its Date when it answered, from
// when the answer came here. Without a Date, the server's expiry as it is.
// The one place an entry's lapse is counted.
std::int64_t localExpiry(std::int64_t expiresAt, std::int64_t serverDate, std::int64_t receivedAt);

// The verdict of record at nowNanoseconds (the wall clock). Pure; never fails.
verdict judge(const state& record, std::int64_t nowNanoseconds);

// Whether the agent that last beat in record is alive at now: its heartbeat
// less than 45 s old, and not more than 30 s in the future (a clock set back
// a little); an agent killed while the clock was far ahead left a heartbeat
// there that nobody beats.
bool agentAlive(const state& record, std::int64_t nowNanoseconds);

// The access and a family's standing in one word each, as status --json and
// listas --json name them ("config-broken", "not-applicable"); the metrics
// spell them with "_" for "-".
std::string_view accessWord(access overall);
std::string_view standingWord(standing where);

// Whether the access is whole, with every entry held: holdsAll, unless the
// configuration broke or the state was found damaged.
bool wholeAccess(const verdict& v);

// What a monitor is told.
enum class monitorSignal {
  none,     // nothing: disconnected, or nothing was renewed, failed, lapsed or mended
  success,  // every applicable family holds its entry, renewed now or whole again
  blip,     // a failure whose entry outlasts the next attempt
  atRisk    // a failure that may cost the access, a lapse, or a configuration that broke
};

// What mends a failure, as the desktop suggests it.
enum class fixKind {
  none,
  token,          // the server refused the token (HTTP 401 or 403)
  network,        // no answer came
  clock,          // the server's certificate is outside its dates by this host's clock
  configuration,  // the configuration cannot be used
  stateFile,      // the state file was found damaged
  answer          // the server answered otherwise: its answer, shown by status, says what
};

// What mends the failures of v: the token for a refusal that names it (401,
// 403), the clock for a certificate outside its dates, the network for any
// other request nobody answered, else the answer.
fixKind fixOf(const verdict& v);

// Everything the channels need to tell, decided once.
struct decision {
  verdict was, is;
  pushEvent event = pushEvent::none;
  std::vector<addressFamily> lapsed;  // expired: the families whose entries lapsed
  monitorSignal signal = monitorSignal::none;
  fixKind fix = fixKind::none;
};

// What brought the change a decision is on.
enum class changeCause {
  none,        // no push: a lapse, the configuration, the switch, the plan
  push,        // a push of the teller's own, written down
  unrecorded,  // a push of the teller's own that the state file could not take: told once it is
  othersPush   // a push that another process made and told itself (a command's, which the agent takes up)
};

// The decision on the change from was (what was told last) to the verdict of
// record at nowNanoseconds, brought by cause. The event: falhou when an
// applicable family stops getting through, or the configuration breaks while
// connected; else expirou when a family's entry lapsed while connected and
// nothing renewed it; else liberado when access becomes whole again; else
// ip-mudou when a family got through on another address. A change that no
// push brought tells only a lapse and what the configuration's breaking or
// mending did; one that a push the state file did not take, or another
// process's, tells nothing. A monitor hears of every push told (its
// renewal, or the failure at risk or not), and of a lapse, a configuration
// that broke and access whole again without one. Pure; never fails.
decision decide(const verdict& was, const state& record, std::int64_t nowNanoseconds, changeCause cause);

// The earliest and the latest expiry of the families that stand where, lapsed
// or not; 0 for none (a family without an expiry counts for none).
struct expiries {
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
};
expiries expiriesOf(const verdict& v, standing where);

// The failed families' endings as status, the hook's TAVREL_WL_ERROR and the
// log give them: "v4=<error>; v6=<error>", empty for a family that did not
// fail. readable gives the server's own words in place of the body they came in.
std::string familyFailuresText(const verdict& v, bool readable = false);
// The same, or, for a configuration that broke, "config: <why>".
std::string failedFamiliesText(const verdict& v, bool readable = false);

// What a clock doubt (familyVerdict::clockDoubt) says, for the log and
// status: that the clocks disagree, by about how much, and what to look at.
std::string clockDoubtText(std::int64_t secondsToExpiry);

// "IPv4", "IPv6" or "IPv4 e IPv6": the families that fail.
std::string failingFamilies(const verdict& v);

// A failed family in a few words, for a status line, without the server's
// URL: "IPv4 recusado (HTTP 403)", "IPv6 sem resposta (conexão recusada)".
std::string briefFailure(addressFamily family, const familyVerdict& got);

}  // namespace tavrel
