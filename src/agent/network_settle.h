// When a change of the host's network is due for a push: once the network has
// held still for a moment (plus a random part, so that hosts that one event
// moved do not all come back in the same second), and no sooner than the
// spacing after the last push a network change brought, so that a flapping
// network costs one push per spacing.
#pragma once

#include <optional>
#include <string>

#include "agent/network_watch.h"
#include "agent/plan.h"

namespace tavrel {

class networkSettle {
 public:
  explicit networkSettle(const agentPacing& pacing) : pacing_(pacing) {}

  // The network the agent starts on: its first push covers it.
  void start(const std::string& fingerprint);
  // The network as the kernel shows it now; randomFraction (0 to 1) picks the
  // random part of the settle.
  void see(const std::string& fingerprint, nanoseconds now, double randomFraction);

  // Whether a change of network is due for a push at now: it came after the
  // last push that covered the network, has held still, and keeps the spacing.
  bool due(nanoseconds now) const;
  // When the agent should wake to serve a change that is not yet due, or one
  // that just fell due and has not had its pass; none otherwise.
  std::optional<nanoseconds> wakeAt() const;
  // The pass that a due change woke has run, whatever it did: the ticks serve
  // the change from now on until a push covers it.
  void passRan() { passRan_ = true; }

  // A push starting at now covers the network as it is; byChange: the change
  // brought it.
  void covered(nanoseconds now, bool byChange);
  // A disconnected host has nothing to renew for a network it left.
  void forget() { pushed_ = current_; }

  bool defaultRoute() const { return hasDefaultRoute(current_); }

 private:
  bool pending() const { return current_ != pushed_; }
  nanoseconds dueAt() const;

  const agentPacing& pacing_;
  std::string current_;  // the fingerprint as last seen
  std::string pushed_;   // the one the last push (or the start) covered
  nanoseconds since_{0};      // when current_ was first seen, on the boot clock
  nanoseconds settleFor_{0};  // how long it must hold still before a push
  bool passRan_ = false;
  std::optional<nanoseconds> lastChangePush_;  // the start of the last push a change brought
};

}  // namespace tavrel
