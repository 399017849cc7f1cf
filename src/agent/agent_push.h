// The agent's push: the cycle under way in its child process, and one whose
// outcome the state file could not take yet, which is written at a later
// tick unless a newer push was recorded meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "agent/plan.h"
#include "files/config.h"
#include "update/push_cycle.h"

namespace tavrel {

class agentPush {
 public:
  agentPush(const dataDirectory& data, const agentPacing& pacing) : data_(data), pacing_(pacing) {}

  // Starts a cycle with cfg's server, token and families at now (boot
  // clock), in a child. Fails, with nothing under way, when no child could
  // be had: the cycle is never made in the agent itself.
  error start(const config& cfg, nanoseconds now);
  bool underWay() const { return underWay_.has_value(); }
  // Readable while the child has more to hand over; -1 when nothing runs.
  int fd() const { return underWay_ ? underWay_->requests.fd() : -1; }
  nanoseconds startedAt() const { return underWay_->startedAt; }
  const config& cfg() const { return underWay_->cfg; }

  // The outcome, once the child has handed it over; the push is then over.
  std::optional<cycleOutcome> take();
  // How the child of the last push taken was confined, as it told.
  const std::optional<confinement>& confined() const { return confined_; }

  // Writes the cycle down at nowNanoseconds (the wall clock), with alongside
  // applied in the same update. When the state file cannot take it, the
  // outcome is kept, to be written later; the report says so.
  cycleReport record(const cycleOutcome& outcome, std::int64_t nowNanoseconds, const config& cfg,
                     const std::function<void(state&)>& alongside);

  // Writes the kept outcome now if the state file takes it: its report and
  // configuration then, to be told; none while it still cannot, or when a
  // newer push on record made it no news.
  std::optional<std::pair<cycleReport, config>> saveLate();

  // Kills the cycle under way; nothing of it is recorded.
  void abandon() { underWay_.reset(); }

 private:
  struct cycleUnderWay {
    pushRequests requests;
    nanoseconds startedAt{0};
    config cfg;
  };
  struct unsavedCycle {
    cycleOutcome outcome;
    std::int64_t pushedAtNanoseconds = 0;
    config cfg;
  };

  const dataDirectory& data_;
  const agentPacing& pacing_;
  std::optional<cycleUnderWay> underWay_;
  std::optional<unsavedCycle> unsaved_;
  std::optional<confinement> confined_;
};

}  // namespace tavrel
