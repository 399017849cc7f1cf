// The agent: a heartbeat every tick and, while the host is connected, a push
// cycle whenever the renewal schedule asks for one, until it is told to stop.
#pragma once

#include <chrono>
#include <string>

#include "agent/renewal.h"
#include "error.h"
#include "files/agent_log.h"
#include "files/os.h"
#include "files/paths.h"

namespace tavrel {

// What the agent is asked from outside, waited on beside its timer.
class cancellation {
 public:
  enum class request { none, stop, reopenLog };

  cancellation() = default;

  // One that only trigger() sets off.
  static error manual(cancellation& made);
  // One fed by signals: SIGINT, SIGTERM and SIGQUIT ask for a stop, SIGHUP for
  // the log to be reopened; SIGUSR1, SIGUSR2 and SIGALRM are ignored. From
  // then on none of them ends the process by its default effect.
  static error onSignals(cancellation& made);

  // Asks a manual one for a stop.
  void trigger() const;
  // Takes what was asked since the last call; a stop, once asked, stays asked.
  request take();
  int fd() const { return fd_.get(); }

 private:
  cancellation(int fd, bool signals) : fd_(fd), signals_(signals) {}
  fileDescriptor fd_;
  bool signals_ = false;
  bool stopped_ = false;
};

// Writes the heartbeat and logs the start, then serves a tick every
// pacing.tick on the boot clock until a stop is asked; ticks that fall due
// during a long pass collapse into one. A change of the network that has
// settled is served at once. A push runs in a child process while the loop
// goes on beating; a stop abandons it, and clears the heartbeat. Fails,
// without starting, when its timer cannot be set up, and stops with an error
// when waiting fails. When the program file was replaced (an upgrade), it
// stops at a tick with replacedBy naming the new program, to be run anew.
error runLoop(cancellation& stop, logger& log, const dataDirectory& data, const agentPacing& pacing,
              std::string& replacedBy);

}  // namespace tavrel
