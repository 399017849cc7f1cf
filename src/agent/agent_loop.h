// The agent: a heartbeat every tick and, while the host is connected, one push
// cycle per renewal period, until it is told to stop.
#pragma once

#include <chrono>

#include "files/agent_log.h"
#include "files/os.h"

namespace tavrel {

inline constexpr std::chrono::seconds agentTick{10};

// A one-shot stop request that the loop waits on beside its timer: ready once
// triggered, and ready from then on.
class cancellation {
 public:
  // Triggered by trigger().
  static cancellation manual();
  // Triggered by the first SIGINT or SIGTERM, which from now on no longer end
  // the process; later signals change nothing.
  static cancellation onStopSignals();

  void trigger() const;
  int fd() const { return fd_.get(); }

 private:
  explicit cancellation(int fd) : fd_(fd) {}
  fileDescriptor fd_;
};

// Logs the start, then serves a tick every `tick` on the monotonic clock until
// stop is triggered; ticks that fall due during a long pass collapse into one.
void runLoop(const cancellation& stop, logger& log, std::chrono::nanoseconds tick);

}  // namespace tavrel
