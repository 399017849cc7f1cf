/*
 * Turns faults reported over and over into few log lines. Each function compares what it is given
 * with what it stored at an earlier call, logs when that differs, and stores the new value for the
 * next call. A configuration error is also repeated after an interval, so its function alone needs
 * the time.
 */
#include "agent/agent_status.h"

#include <algorithm>

namespace tavrel {

void agentStatus::configError(const std::optional<std::string>& text, nanoseconds now) {
  // The time moves only when a line is written, so an error reported at every pass still comes up
  // for its repeat.
  if (text && (text != lastConfigError_ || now - configErrorLoggedAt_ >= pacing_.configErrorRepeat)) {
    log_.log("ERROR", "config: " + *text);
    configErrorLoggedAt_ = now;
  }
  lastConfigError_ = text;
}

void agentStatus::channelRefusals(const std::vector<std::pair<std::string, std::string>>& refusals) {
  if (refusals == lastRefusals_) return;
  for (const auto& [channel, refusal] : refusals) log_.log("WARN", refusal);
  lastRefusals_ = refusals;
}

void agentStatus::upkeep(std::string_view what, const error& cause) {
  auto last = std::find_if(upkeep_.begin(), upkeep_.end(), [&](const auto& entry) { return entry.first == what; });
  if (last == upkeep_.end()) last = upkeep_.insert(upkeep_.end(), {std::string(what), error{}});
  if (cause && cause != last->second) log_.log("WARN", std::string(what) + ": " + *cause);
  // Stored even when empty, so the same cause is logged again if it returns after a recovery.
  last->second = cause;
}

void agentStatus::pushConfinement(const confinement& held) {
  const std::vector<confinementLayer> layers = confinementLayers(held);
  const bool whole = std::all_of(layers.begin(), layers.end(), [](const confinementLayer& layer) { return layer.holds; });
  const bool wasWhole = !pushConfinement_ || pushConfinement_->empty();
  std::string missing;
  for (const confinementLayer& layer : layers) {
    if (!layer.holds) missing += (missing.empty() ? "" : "; ") + std::string(layer.label) + ": " + layer.text;
  }
  // An unset value compares as empty: a first report with every layer holding ends here.
  if (missing == pushConfinement_.value_or("")) return;
  if (!whole) log_.log("WARN", "isolamento do push incompleto: " + missing);
  if (whole && !wasWhole) log_.log("INFO", "isolamento do push: todas as camadas em vigor de novo");
  pushConfinement_ = missing;
}

}  // namespace tavrel
