/*
 * Compares the network last seen with the one last pushed, and dates the push that a difference
 * calls for.
 */
#include "agent/network_settle.h"

#include "agent/network_watch.h"

namespace tavrel {

void networkSettle::start(const std::string& fingerprint) { current_ = pushed_ = fingerprint; }

void networkSettle::see(const std::string& fingerprint, nanoseconds now, double randomFraction) {
  // An unchanged fingerprint must return early: since_ would otherwise move at each look and the
  // settle would never end.
  if (fingerprint == current_) return;
  current_ = fingerprint;
  since_ = now;
  settleFor_ = pacing_.settle + std::chrono::duration_cast<nanoseconds>(pacing_.settleSpread * randomFraction);
  passRan_ = false;
}

nanoseconds networkSettle::dueAt() const { return networkPushDue(since_ + settleFor_, lastChangePush_, pacing_); }

bool networkSettle::due(nanoseconds now) const { return pending() && now >= dueAt(); }

std::optional<nanoseconds> networkSettle::wakeAt() const {
  if (!pending() || passRan_) return std::nullopt;
  return dueAt();
}

// Only a push brought by a change starts the spacing.
void networkSettle::covered(nanoseconds now, bool byChange) {
  pushed_ = current_;
  if (byChange) lastChangePush_ = now;
}

}  // namespace tavrel
