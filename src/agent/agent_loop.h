// The agent: a heartbeat every tick and, while the host is connected, a push
// cycle whenever the renewal schedule asks for one, until it is told to stop.
#pragma once

#include <chrono>

#include "agent/renewal.h"
#include "error.h"
#include "files/agent_log.h"
#include "files/os.h"

namespace tavrel {

// A one-shot stop request that the loop waits on beside its timer: ready once
// triggered, and ready from then on.
class cancellation {
 public:
  cancellation() = default;

  // One that only trigger() sets off.
  static error manual(cancellation& made);
  // One that the first SIGINT or SIGTERM sets off; from then on those signals
  // no longer end the process, and later ones change nothing.
  static error onStopSignals(cancellation& made);

  void trigger() const;
  int fd() const { return fd_.get(); }

 private:
  explicit cancellation(int fd) : fd_(fd) {}
  fileDescriptor fd_;
};

// Logs the start, then serves a tick every pacing.tick on the boot clock until
// stop is triggered; ticks that fall due during a long pass collapse into one.
// A change of the network that has settled is served at once. Fails, without
// starting, when its timer cannot be set up, and stops with an error when
// waiting fails; a stop request ends it without one. Without the kernel's
// network events it warns once and runs on its ticker alone.
error runLoop(const cancellation& stop, logger& log, const agentPacing& pacing);

}  // namespace tavrel
