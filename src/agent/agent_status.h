// What the agent tells of itself: to systemd (ready, alive for its watchdog,
// what it does as STATUS=, stopping), and to its log the configuration's
// faults, without flooding it while they last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/renewal.h"
#include "agent/systemd_notify.h"
#include "files/agent_log.h"

namespace tavrel {

// What the status line is made of.
struct agentFacts {
  bool connected = false;
  std::optional<std::string> configError;
  std::optional<pushEnd> lastEnd;  // none before the agent knows of a push
  std::int64_t lastPushAt = 0;     // Unix seconds
  std::int64_t nextPushAt = 0;     // Unix seconds: when the next push comes; 0 when none is planned

  bool operator==(const agentFacts&) const = default;
};

// What systemctl status shows of the agent: "desconectado", "erro de
// configuração: …", "aguardando o primeiro push", "último push OK às …;
// próxima renovação às …" or "último push falhou às …; nova tentativa às …".
std::string statusLine(const agentFacts& facts);

class agentStatus {
 public:
  agentStatus(logger& log, const agentPacing& pacing) : log_(log), pacing_(pacing) {}

  void ready(const agentFacts& facts);
  // The watchdog's "still alive", at every tick.
  void alive() const;
  void stopping() const;
  // Sends STATUS= when what it says changed, not at every tick.
  void show(const agentFacts& facts);

  // A configuration error is logged when it appears or changes, then once in
  // a while (configErrorRepeat) for as long as it lasts; none: the
  // configuration is fine again.
  void configError(const std::optional<std::string>& text, nanoseconds now);
  // What a channel would refuse of the configuration (a hook that may not
  // run) is logged when it appears or changes, so the user learns of it
  // before the event that needed it.
  void channelRefusals(const std::vector<std::string>& refusals);

 private:
  logger& log_;
  const agentPacing& pacing_;
  const systemdNotifier systemd_;
  std::optional<agentFacts> shown_;
  std::optional<std::string> lastConfigError_;
  nanoseconds configErrorLoggedAt_{0};
  std::vector<std::string> lastRefusals_;
};

}  // namespace tavrel
