#include "agent/agent_push.h"

#include "files/local_time.h"

namespace tavrel {

void agentPush::start(const config& cfg, nanoseconds now) {
  underWay_ = cycleUnderWay{
      std::make_unique<pushRequests>(endpoint{cfg.url, cfg.token}, pacing_.limits, pushWhere::inChildProcess), now,
      cfg};
}

std::optional<cycleOutcome> agentPush::take() {
  if (!underWay_) return std::nullopt;
  std::optional<cycleOutcome> outcome = underWay_->requests->take();
  if (outcome) underWay_.reset();
  return outcome;
}

std::optional<cycleReport> agentPush::record(const cycleOutcome& outcome, std::int64_t pushedAt, const config& cfg,
                                             std::int64_t plannedAt) {
  logCycle(outcome, log_);
  if (!outcome.gotThrough()) log_.log("WARN", "push falhou: " + failureText(outcome.v4.record, outcome.v6.record));
  // Written whatever the file holds: this push is the newest, even when the
  // wall clock was set back since the one on record. The planned push goes
  // beside the records, for status.
  const cycleReport report = saveCycle(outcome, pushedAt, data_, [plannedAt](state& record) {
    if (record.Enabled && record.AgentAlive != 0) record.NextPushAt = plannedAt;
  });
  if (!report.notSaved) return report;
  log_.log("ERROR", "push feito, mas não foi possível gravar o estado: " + *report.notSaved);
  unsaved_ = unsavedCycle{outcome, pushedAt, cfg};
  return std::nullopt;
}

std::optional<std::pair<cycleReport, config>> agentPush::saveLate() {
  if (!unsaved_) return std::nullopt;
  const cycleReport report = saveCycle(unsaved_->outcome, unsaved_->pushedAt, data_, {}, true);
  if (report.notSaved) return std::nullopt;  // told when it failed first
  const unsavedCycle saved = std::move(*unsaved_);
  unsaved_.reset();
  if (report.superseded) return std::nullopt;
  log_.log("INFO", "estado gravado: push das " + timeOfDayLocal(saved.pushedAt));
  return std::pair{report, saved.cfg};
}

}  // namespace tavrel
