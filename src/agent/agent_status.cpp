#include "agent/agent_status.h"

#include "files/local_time.h"

namespace tavrel {

std::string statusLine(const agentFacts& facts) {
  if (!facts.connected) return "desconectado";
  if (facts.configError) return "erro de configuração: " + *facts.configError;
  if (!facts.lastEnd) return "aguardando o primeiro push";
  const std::string when = timeOfDayLocal(facts.lastPushAt);
  const std::string next = timeOfDayLocal(facts.nextPushAt);
  if (*facts.lastEnd == pushEnd::succeeded) return "último push OK às " + when + "; próxima renovação às " + next;
  return "último push falhou às " + when + "; nova tentativa às " + next;
}

void agentStatus::ready(const agentFacts& facts) {
  shown_ = facts;
  systemd_.send("READY=1\nSTATUS=" + statusLine(facts));
}

void agentStatus::alive() const { systemd_.send("WATCHDOG=1"); }

void agentStatus::stopping() const { systemd_.send("STOPPING=1"); }

void agentStatus::show(const agentFacts& facts) {
  if (shown_ == facts) return;
  shown_ = facts;
  systemd_.send("STATUS=" + statusLine(facts));
}

void agentStatus::configError(const std::optional<std::string>& text, nanoseconds now) {
  if (text && (text != lastConfigError_ || now - configErrorLoggedAt_ >= pacing_.configErrorRepeat)) {
    log_.log("ERROR", "config: " + *text);
    configErrorLoggedAt_ = now;
  }
  lastConfigError_ = text;
}

void agentStatus::channelRefusals(const std::vector<std::string>& refusals) {
  if (refusals == lastRefusals_) return;
  for (const std::string& refusal : refusals) log_.log("WARN", refusal);
  lastRefusals_ = refusals;
}

}  // namespace tavrel
