// A clock for the agent that a test drives: time stands still while the
// agent's children (a push, a channel) are at work, and jumps straight to the
// next thing the agent waits for (a tick, a wake) when nothing is, so that an
// hour of the agent's life runs in a moment of the test's. Scripted steps
// (a configuration edited, the wall clock moved, a stop) run at given moments
// of the agent's time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/agent_clock.h"

namespace tavrel::testing {

class drivenClock : public agentClock {
 public:
  // Starts at boot time 0 and at the real wall clock's present.
  drivenClock();

  nanoseconds bootNow() override { return boot_; }
  std::int64_t wallNanoseconds() override;
  error startTicker(nanoseconds interval) override;
  error wait(std::vector<pollfd>& fds, std::optional<nanoseconds> timeout, bool childrenAtWork,
             bool& ticked) override;

  // Runs run when the agent's time reaches at (counted from the start).
  void at(nanoseconds when, std::function<void()> run);
  // Moves the wall clock by shift from now on (the boot clock goes on as it was).
  void shiftWall(nanoseconds shift) { wallShift_ += shift; }
  // Calls moved each time the agent's time moves on (before the steps due then).
  void whenMoved(std::function<void()> moved) { moved_ = std::move(moved); }

  // How many waits ended at once, with no child at work, on a descriptor
  // that was ready: what woke the agent besides its ticks and wakes.
  int descriptorWakes() const { return descriptorWakes_; }

  // The agent's time (from its start) at the real wall-clock instant
  // realUnixSeconds, as a server's log gives it: a request the agent's child
  // made arrived while the agent's time stood still.
  double agentTimeAt(double realUnixSeconds) const;
  // The same, for a test that reads the history elsewhere: one "real agent"
  // line per move, in seconds.
  std::string history() const;
  static double agentTimeAt(const std::string& history, double realUnixSeconds);

 private:
  struct scripted {
    nanoseconds when;
    std::function<void()> run;
  };
  void runDueSteps();

  nanoseconds boot_{0};
  std::int64_t wallStart_;  // nanoseconds since the epoch at boot time 0
  nanoseconds wallShift_{0};
  nanoseconds interval_{0};
  nanoseconds nextTick_{0};
  int descriptorWakes_ = 0;
  std::vector<scripted> steps_;
  std::function<void()> moved_;
  // (real wall clock in seconds, agent time in seconds) each time the agent's
  // time moved, in order.
  std::vector<std::pair<double, double>> history_;
};

}  // namespace tavrel::testing
