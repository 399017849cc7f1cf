// The push cycle: one update request per family, both outcomes recorded in
// the state file, and the verdict before and after it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "files/config.h"
#include "files/process.h"
#include "files/state_file.h"
#include "update/push_family.h"
#include "update/verdict.h"

namespace tavrel {

// Both requests of one cycle; a family the user left out ends leftOut.
struct cycleOutcome {
  familyOutcome v4;
  familyOutcome v6;

  bool gotThrough() const { return v4.record.OK || v6.record.OK; }
  bool operator==(const cycleOutcome&) const = default;
};

// The families a choice sends, IPv4 first.
std::vector<addressFamily> familiesOf(familyChoice choice);

// How a cycle ended.
enum class pushEnd {
  succeeded,   // at least one family got through
  refused,     // the server answered, with a failure
  unanswered,  // sent, and no answer came: no route, no connection, no TLS, a time limit
  notSent      // nothing could be sent: a bad URL, a forbidden byte in the token, no libcurl
};

// The class of a cycle: succeeded when a family got through; else refused when
// the server answered either request, unanswered when a request went out and
// got no answer or the host has no way to the server, and notSent when
// neither could be sent.
pushEnd classifyPush(const cycleOutcome& outcome);
// The class's word in the state file ("ok", "refused", "unanswered",
// "not-sent"), and back; none for a word that names no class.
std::string_view pushEndWord(pushEnd end);
std::optional<pushEnd> pushEndNamed(std::string_view word);

// Where a cycle's requests run. The agent lives for years and uses a
// short-lived child process, so that libcurl, OpenSSL and the CA store are
// loaded there and never stay in the agent; a command that ends right after
// its cycle makes them itself.
enum class pushWhere { inThisProcess, inChildProcess };

// How a child is started: the system's fork, or a test's stand-in for it.
using spawnFunction = std::function<error(const childLaunch&, childProcess&)>;

// The requests of one cycle, under way at once. In a child, they run while
// the caller goes on: the child hands both outcomes back in their JSON form,
// and a child that dies is reported in both records. A child still at work
// when this object goes away is killed, and nothing of it is recorded. In
// this process, waiting is told what is still under way after a second.
class pushRequests {
 public:
  // In a child confined for its requests (enterRequestSandbox); waiting,
  // when given, is told there what is still under way after a second, on
  // the standard error this process has. Fails, with nothing started, when
  // no child could be had.
  static error inChild(const endpoint& server, familyChoice families, const requestLimits& limits,
                       pushRequests& made, const spawnFunction& spawn = childProcess::start,
                       const stillWaiting& waiting = {});

  // Readable while the child has more to hand over; -1 once the outcome is in.
  int fd() const { return child_.outputFd(); }
  // Takes what the child has handed over so far, without waiting: the
  // outcome once it is complete.
  std::optional<cycleOutcome> take();
  // Waits for the outcome.
  cycleOutcome wait();
  // How the child was confined, as it told with its outcome; none before
  // the outcome, or from a child that told nothing.
  const std::optional<confinement>& confined() const { return confined_; }

 private:
  cycleOutcome finish();

  childProcess child_;
  familyChoice families_ = familyChoice::both;
  std::string received_;
  std::optional<cycleOutcome> outcome_;
  std::optional<confinement> confined_;
};

// A cycle whose child could not be started: nothing was sent, for why.
cycleOutcome cycleNotStarted(const error& why, familyChoice families);

// The push update of the state file, applied to record: both records (a
// family left out loses its record), how each ended (the facts of a
// failure), the push time, the entries each family holds with the server's
// Date and this host's time of the answer that granted them, the families
// pushed, and the run of failures (a push in which an applicable family failed).
void applyCycle(state& record, const cycleOutcome& outcome, std::int64_t pushedAt, familyChoice families);

// The cycle's failed families as the program shows them: "v4=<error>;
// v6=<error>", each error with its control characters escaped, empty for a
// family that got through or was not tried.
std::string cycleFailureText(const cycleOutcome& outcome);

// What a cycle did once it was recorded.
struct cycleReport {
  cycleOutcome outcome;
  std::int64_t pushedAt = 0;  // Unix seconds
  state before;               // the state file's record as this cycle found it
  state saved;                // as this cycle left it (or would have, when it could not be written)
  // The decision on the change from before to saved, at the push's end: no
  // event, and nothing for a monitor, unless the cycle was written down.
  decision told;
  error failed;               // "v4=…; v6=…" when no family got through
  error notSaved;             // why the cycle could not be written down
  bool superseded = false;    // a newer push was on record: this one was left out
};

// Saves the cycle that ended at nowNanoseconds (the wall clock) in one
// update of the state file, which also applies alongside when given, and
// judges the access before and after it. With unlessNewer, a record whose
// last push is newer is left as it is (superseded).
cycleReport saveCycle(const cycleOutcome& outcome, std::int64_t nowNanoseconds, familyChoice families,
                      const dataDirectory& data, const std::function<void(state&)>& alongside = {},
                      bool unlessNewer = false);

// The decision on a saved cycle against was, what the one deciding last
// told: saveCycle's is against the record the cycle found, which is all a
// command knows; the agent knows what it told, and a lapse that came while
// the push was under way is still news to it.
decision decideCycle(const verdict& was, const cycleReport& report, std::int64_t nowNanoseconds);

}  // namespace tavrel
