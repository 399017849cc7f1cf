// connect and disconnect: the commands that switch renewal on and off.
#include <algorithm>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/push_command.h"
#include "files/agent_log.h"
#include "files/local_time.h"
#include "files/state_file.h"
#include "update/push_cycle.h"
#include "update/verdict.h"

namespace tavrel {

namespace {

// What connect says of a push that got through: that it is renewed, only
// when an agent is there to renew it.
std::string connectedLine(const cycleReport& report, const config& cfg) {
  if (agentRenews(report)) return "conectado — acesso liberado; renovando a cada " + formatDuration(cfg.period);
  const std::int64_t expiry = expiriesOf(report.told.is, standing::granted).earliest;
  return "conectado — acesso liberado" + (expiry != 0 ? " até " + hourMinuteLocal(expiry) : std::string()) +
         "; nada o renova sem um agente";
}

// How long the access lasts once renewal stops: up to the latest entry the
// server holds, also one granted before pushes that now fail. An entry
// without an expiry on this host's clock lasts as long as the server keeps
// it, and with none held there is nothing to lapse.
std::string disconnectedLine(const verdict& v, std::int64_t now) {
  for (const familyVerdict* family : {&v.v4, &v.v6}) {
    if (family->holds && family->expiresAt == 0) {
      return "desconectado — o acesso cai sozinho quando o servidor o deixar expirar";
    }
  }
  if (v.latestHeld == 0) return "desconectado — nenhum acesso liberado agora";
  return "desconectado — o acesso cai sozinho em até " + std::to_string(minutesUntil(v.latestHeld, now)) + " min";
}

}  // namespace

int connectCommand(const arguments&) {
  config cfg;
  if (!readyToPush(cfg)) return 1;
  const dataDirectory data = commandDataDirectory();
  logger log = newLogger(data, true);
  std::string damage;
  if (error failed = switchRenewal(data, true, false, &damage)) {
    printErr(*failed);
    return 1;
  }
  if (!damage.empty()) printErr(damage + "; gravado um estado novo, conectado");
  log.log("INFO", "CONNECT pelo usuário");
  announcer channels(announcedBy::command);
  const cycleReport report = pushAndTell(cfg, data, log, channels);
  if (report.failed) printErr("conectado, mas o push falhou: " + *report.failed);
  if (!reportRecorded(report)) return 1;
  finishTelling(channels, log);
  if (!report.failed) printOut(connectedLine(report, cfg));
  warnWithoutAgent(report);
  return report.failed ? 1 : 0;
}

int disconnectCommand(const arguments&) {
  if (!leaveRootOrSay()) return 1;
  const dataDirectory data = commandDataDirectory();
  logger log = newLogger(data, true);
  std::string damage;
  if (error failed = switchRenewal(data, false, false, &damage)) {
    printErr(*failed);
    return 1;
  }
  if (!damage.empty()) printErr(damage + "; gravado um estado novo, desconectado");
  log.log("INFO", "DISCONNECT pelo usuário — parando renovações; acesso expira pelo TTL");
  const std::int64_t now = wallClockNanoseconds();
  printOut(disconnectedLine(judge(loadState(data), now), wholeSeconds(now)));
  return 0;
}

}  // namespace tavrel
