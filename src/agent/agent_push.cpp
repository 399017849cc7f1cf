#include "agent/agent_push.h"

namespace tavrel {

error agentPush::start(const config& cfg, nanoseconds now) {
  cycleUnderWay started{pushRequests(), now, cfg};
  if (error failed =
          pushRequests::inChild({cfg.url, cfg.token}, cfg.families, pacing_.limits, started.requests, pacing_.spawnPush)) {
    return failed;
  }
  underWay_ = std::move(started);
  return {};
}

std::optional<cycleOutcome> agentPush::take() {
  if (!underWay_) return std::nullopt;
  std::optional<cycleOutcome> outcome = underWay_->requests.take();
  if (!outcome) return outcome;
  confined_ = underWay_->requests.confined();
  underWay_.reset();
  return outcome;
}

cycleReport agentPush::record(const cycleOutcome& outcome, std::int64_t nowNanoseconds, const config& cfg,
                              const std::function<void(state&)>& alongside) {
  // Written whatever the file holds: this push is the newest, even when the
  // wall clock was set back since the one on record.
  cycleReport report = saveCycle(outcome, nowNanoseconds, cfg.families, data_, alongside);
  if (report.notSaved) unsaved_ = unsavedCycle{outcome, nowNanoseconds, cfg};
  return report;
}

std::optional<std::pair<cycleReport, config>> agentPush::saveLate() {
  if (!unsaved_) return std::nullopt;
  const cycleReport report =
      saveCycle(unsaved_->outcome, unsaved_->pushedAtNanoseconds, unsaved_->cfg.families, data_, {}, true);
  if (report.notSaved) return std::nullopt;  // told when it failed first
  const unsavedCycle saved = std::move(*unsaved_);
  unsaved_.reset();
  if (report.superseded) return std::nullopt;
  return std::pair{report, saved.cfg};
}

}  // namespace tavrel
