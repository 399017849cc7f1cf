// What the agent tells of itself: to systemd (ready, alive for its watchdog,
// stopping), and to its log the faults that last (the configuration, a
// heartbeat that cannot be written, a network it cannot read), without
// flooding it while they last.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/plan.h"
#include "agent/systemd_notify.h"
#include "files/agent_log.h"
#include "files/sandbox.h"

namespace tavrel {

class agentStatus {
 public:
  agentStatus(logger& log, const agentPacing& pacing) : log_(log), pacing_(pacing) {}

  void ready() const { systemd_.send("READY=1"); }
  // The watchdog's "still alive", at every tick.
  void alive() const { systemd_.send("WATCHDOG=1"); }
  void stopping() const { systemd_.send("STOPPING=1"); }

  // A configuration error is logged when it appears or changes, then once in
  // a while (configErrorRepeat) for as long as it lasts; none: the
  // configuration is fine again.
  void configError(const std::optional<std::string>& text, nanoseconds now);
  // What a channel would refuse of the configuration (a hook that may not
  // run) is logged when it appears or changes, so the user learns of it
  // before the event that needed it.
  void channelRefusals(const std::vector<std::pair<std::string, std::string>>& refusals);
  // A fault of the agent's own upkeep, logged at WARN as "what: cause" once
  // per change of its cause; none: it works again.
  void upkeep(std::string_view what, const error& cause);
  // How the push's child was confined, as it told: a layer missing is
  // logged at WARN when it first shows and whenever it changes, and its
  // return once; all holding, as it should, is no news.
  void pushConfinement(const confinement& held);

 private:
  logger& log_;
  const agentPacing& pacing_;
  const systemdNotifier systemd_;
  std::optional<std::string> lastConfigError_;
  nanoseconds configErrorLoggedAt_{0};
  std::vector<std::pair<std::string, std::string>> lastRefusals_;
  std::vector<std::pair<std::string, error>> upkeep_;  // the last cause of each
  std::optional<std::string> pushConfinement_;  // the missing layers last told; empty: none
};

}  // namespace tavrel
