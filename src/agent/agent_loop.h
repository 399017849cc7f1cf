// The agent: a heartbeat every tick and, while the host is connected, one push
// cycle per renewal period, until it is told to stop.
#pragma once

#include <chrono>

#include "error.h"
#include "files/agent_log.h"
#include "files/config.h"
#include "files/os.h"

namespace tavrel {

// The agent's clock: how often it ticks, and the shortest renewal period it
// takes from the configuration. Tests shorten both.
struct agentPacing {
  std::chrono::nanoseconds tick = std::chrono::seconds(10);
  std::chrono::seconds periodFloor = minimumPeriod;
};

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

// Logs the start, then serves a tick every pacing.tick until stop is
// triggered; ticks that fall due during a long pass collapse into one. Fails,
// without starting, when its timer cannot be set up, and stops with an error
// when waiting fails; a stop request ends it without one.
error runLoop(const cancellation& stop, logger& log, const agentPacing& pacing);

}  // namespace tavrel
