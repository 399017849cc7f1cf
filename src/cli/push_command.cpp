#include "cli/push_command.h"

#include <unistd.h>

#include "cli/console.h"
#include "cli/status.h"
#include "files/local_time.h"
#include "files/paths.h"
#include "agent/announcer.h"
#include "files/os.h"

namespace tavrel {

bool loadPushConfig(config& cfg) {
  if (error unusable = loadConfig(cfg)) {
    printErr(*unusable);
    return false;
  }
  if (std::optional<std::string> exposed = exposedTokenWarning(configPath())) printErr(*exposed);
  return true;
}

stillWaiting progressForPeople() {
  if (::isatty(STDERR_FILENO) == 0) return {};
  return [](const std::vector<addressFamily>& families) {
    std::string line = "aguardando ";
    for (std::size_t i = 0; i < families.size(); ++i) {
      if (i > 0) line += i + 1 == families.size() ? " e " : ", ";
      line += familyLabel(families[i]);
    }
    printErr(line + "…");
  };
}

bool reportRecorded(const cycleReport& report) {
  if (!report.notSaved) return true;
  printErr("push feito, mas não foi possível gravar o estado: " + *report.notSaved);
  return false;
}

void announcePush(const cycleReport& report, const config& cfg, logger& log) {
  announcer channels(announcedBy::command);
  channels.announce(factsOfCycle(report), cfg, log);
  channels.finish(log);
}

bool agentRenews(const cycleReport& report) { return agentAlive(report.saved, wallClockNanoseconds()); }

void warnWithoutAgent(const cycleReport& report) {
  if (!report.saved.Enabled || agentRenews(report)) return;
  const bool root = runningAsRoot();
  std::string warning = "aviso: nenhum agente está rodando para renovar este acesso";
  const std::int64_t expiry = grantOf(report.outcome.v4.record, report.outcome.v6.record).earliest;
  if (report.outcome.gotThrough() && expiry != 0) warning += "; ele expira às " + hourMinuteLocal(expiry);
  warning += root ? " (rode: tavrel-wl install)"
                  : " (rode: tavrel-wl install --user, ou use sudo com o serviço do sistema)";
  printErr(warning);
}

}  // namespace tavrel
