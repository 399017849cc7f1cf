// The agent's clocks and its wait: the only way the agent learns the time.
// The system's clock is the one it runs on; a test gives it one it drives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <poll.h>
#include <vector>

#include "error.h"
#include "files/local_time.h"

namespace tavrel {

using std::chrono::nanoseconds;

// One reading of the agent's clocks: a pass reads them once and hands this
// to everything it calls, so that every decision in it sees the same moment.
struct instant {
  nanoseconds boot{0};
  std::int64_t wallNanoseconds = 0;
  std::int64_t wall() const { return wholeSeconds(wallNanoseconds); }
};

class agentClock {
 public:
  virtual ~agentClock() = default;

  // The boot clock: monotonic, and it goes on counting while the host sleeps,
  // so a period counts the night a laptop spent suspended.
  virtual nanoseconds bootNow() = 0;
  // The wall clock, in nanoseconds since the Unix epoch, and in whole seconds.
  virtual std::int64_t wallNanoseconds() = 0;
  std::int64_t wallNow() { return wholeSeconds(wallNanoseconds()); }
  instant read() { return {bootNow(), wallNanoseconds()}; }

  // Starts the ticker, or starts it again: a tick every interval on the boot
  // clock, the first one interval from now.
  virtual error startTicker(nanoseconds interval) = 0;

  // Waits until one of fds is ready, the ticker ticks, or timeout has passed
  // (none: no limit). ticked tells whether the ticker ticked; ticks that fell
  // due meanwhile come as one. childrenAtWork says that the agent waits on
  // processes of its own (a push, a channel), which take the time they take.
  virtual error wait(std::vector<pollfd>& fds, std::optional<nanoseconds> timeout, bool childrenAtWork,
                     bool& ticked) = 0;
};

// The system's clocks: CLOCK_BOOTTIME, CLOCK_REALTIME, a timerfd on the boot
// clock (so the first tick after a resume comes at once) and poll.
std::unique_ptr<agentClock> systemClock();

}  // namespace tavrel
