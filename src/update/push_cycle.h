// The push cycle: one update request per family, a log line for each, and both
// outcomes recorded in the state file.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "error.h"
#include "files/agent_log.h"
#include "files/process.h"
#include "files/state_file.h"
#include "update/push_event.h"
#include "update/push_family.h"

namespace tavrel {

// Both requests of one cycle.
struct cycleOutcome {
  familyOutcome v4;
  familyOutcome v6;

  bool gotThrough() const { return v4.record.OK || v6.record.OK; }
  bool operator==(const cycleOutcome&) const = default;
};

// How a cycle ended.
enum class pushEnd {
  succeeded,   // at least one family got through
  refused,     // the server answered, with a failure
  unanswered,  // sent, and no answer came: no route, no connection, no TLS, a time limit
  notSent      // nothing could be sent: a bad URL, a forbidden byte in the token, no libcurl
};

// The class of a cycle: succeeded when a family got through; else refused when
// the server answered either request, unanswered when a request went out and
// got no answer, and notSent when neither could be sent.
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

// The IPv4 and the IPv6 request, under way at once. In a child, they run while
// the caller goes on: the child hands both outcomes back in their JSON form,
// and a child that dies is reported in both records. A child still at work
// when this object goes away is killed, and nothing of it is recorded. In
// this process, waiting is told what is still under way after a second.
class pushRequests {
 public:
  pushRequests(const endpoint& server, const requestLimits& limits, pushWhere where, const stillWaiting& waiting = {});

  // Readable while the child has more to hand over; -1 once the outcome is in.
  int fd() const { return child_.outputFd(); }
  // Takes what the child has handed over so far, without waiting: the
  // outcome once it is complete.
  std::optional<cycleOutcome> take();
  // Waits for the outcome.
  cycleOutcome wait();

 private:
  cycleOutcome finish();

  childProcess child_;
  std::string received_;
  std::optional<cycleOutcome> outcome_;
};

// What a cycle did once it was recorded.
struct cycleReport {
  cycleOutcome outcome;
  pushEvent event = pushEvent::none;  // none unless the cycle was saved
  state before;         // the state file's record as this cycle found it
  state saved;          // the state file's record as this cycle left it
  error failed;         // "v4=…; v6=…" when neither family got through
  error notSaved;       // why the cycle could not be written down
  bool superseded = false;  // a newer push was on record: this one was left out
};

// Logs a line for each family: "push v4 OK …" or "push v4 falhou: …".
void logCycle(const cycleOutcome& outcome, logger& log);

// Saves both records, the push time pushedAt (Unix seconds), the run of
// failures and the access granted, all in one update of the state file, which
// also applies alongside when given; tells what changed for the user since
// the cycle before. Nothing is told when the save failed. With unlessNewer, a
// record whose last push is newer than pushedAt is left as it is (superseded).
cycleReport saveCycle(const cycleOutcome& outcome, std::int64_t pushedAt, const dataDirectory& data,
                      const std::function<void(state&)>& alongside = {}, bool unlessNewer = false);

// The facts the channels are told of a recorded cycle: its event (none
// when it changed nothing for the user), and what it got.
eventFacts factsOfCycle(const cycleReport& report);

// One cycle in this process: both requests, the lines, and the save at once.
cycleReport doPush(const endpoint& server, const requestLimits& limits, const dataDirectory& data, logger& log,
                   const stillWaiting& waiting = {});

}  // namespace tavrel
