/*
 * Carries one push of a command from configuration to the last message. readyToPush loads the
 * configuration and gives up root; pushAndTell sends the requests through a child, records the
 * outcome with the next planned attempt and starts the announcements; finishTelling waits for
 * them. Those two share signalsHeldForTelling, set by the first and released by the second, so
 * they are called in that order with the same announcer. The report brings back the saved record,
 * from which the remaining functions decide what to warn of.
 */
#include "cli/push_command.h"

#include <memory>
#include <random>
#include <unistd.h>

#include "agent/channels/hook.h"
#include "agent/plan.h"
#include "cli/console.h"
#include "cli/status.h"
#include "files/local_time.h"
#include "files/os.h"
#include "files/paths.h"
#include "files/process.h"
#include "files/service_user.h"
#include "service/installer.h"

namespace tavrel {

namespace {

// Held from the end of the push to the end of the telling.
std::unique_ptr<heldStopSignals> signalsHeldForTelling;

}  // namespace

bool readyToPush(config& cfg) {
  if (error unusable = loadConfig(cfg)) {
    printErr(*unusable);
    return false;
  }
  for (const std::string& warning : tokenWarnings(configPath(), cfg)) printErr(warning);
  // Where it cannot be had, the hook's supervisor is a copy of the command,
  // as the service user, as in the agent.
  if (const std::optional<serviceUser> user = findServiceUser();
      user && !cfg.hook.empty() && runningAsRoot() && systemScope()) {
    (void)startHookHost(*user);
  }
  // Comes last because the hook's supervisor is started only while the process is still root.
  return leaveRootOrSay();
}

bool leaveRootOrSay() {
  if (error failed = leaveRoot()) {
    printErr(*failed);
    return false;
  }
  return true;
}

stillWaiting progressForPeople() {
  // The empty function stands for no progress line, so output sent to a file or pipe stays free of
  // it.
  if (::isatty(STDERR_FILENO) == 0) return {};
  return [](const std::vector<addressFamily>& families) {
    std::string line = "aguardando ";
    for (std::size_t i = 0; i < families.size(); ++i) {
      // The last name is joined with " e ", earlier ones with a comma: two families read "A e B",
      // three "A, B e C".
      if (i > 0) line += i + 1 == families.size() ? " e " : ", ";
      line += familyLabel(families[i]);
    }
    printErr(line + "…");
  };
}

cycleReport pushAndTell(const config& cfg, const dataDirectory& data, logger& log, announcer& channels) {
  // The steady clock measures how long the push took, since the wall clock may be set meanwhile;
  // the record needs wall-clock instants.
  const auto started = std::chrono::steady_clock::now();
  const nanoseconds startedWall(wallClockNanoseconds());
  const endpoint server{cfg.url, cfg.token};
  const stillWaiting waiting = progressForPeople();
  pushRequests requests;
  const error notStarted = pushRequests::inChild(server, cfg.families, requestLimits{}, requests, childProcess::start,
                                                 waiting);
  // A child that could not be started becomes an outcome too, so that failure is recorded and
  // announced along the same path.
  const cycleOutcome outcome = notStarted ? cycleNotStarted(notStarted, cfg.families) : requests.wait();
  const auto took = std::chrono::steady_clock::now() - started;
  const std::int64_t endedWall = wallClockNanoseconds();
  const std::string stamp = cfg.stamp;
  std::minstd_rand random{std::random_device{}()};
  const planDraw draw = std::uniform_real_distribution<double>(0, 1)(random);
  const std::vector<keptFile> kept = channels.keptFiles(cfg);
  cycleReport report = saveCycle(outcome, endedWall, cfg.families, data, [&](state& record) {
    record.ConfigStamp = stamp;
    record.ConfigError.clear();  // it was read, and it could be used
    // The next attempt by the agent's own plan, which an agent takes up with the push.
    (void)planInRecord(record, startedWall, nanoseconds(endedWall), endedWall, cfg.period, agentPacing{}, draw);
    // Where no agent runs, the command keeps the file, and says so as an agent would.
    if (!agentAlive(record, endedWall) && !kept.empty()) record.KeptFile = kept.front().path;
  });
  // Taken before announce starts the hook: a signal in between would otherwise end the command and
  // leave the hook behind.
  signalsHeldForTelling = std::make_unique<heldStopSignals>();
  channels.announce(announcementOf(announcedBy::command, report,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    cfg, log);
  return report;
}

void finishTelling(announcer& channels, logger& log) {
  // Without held signals there is no descriptor to watch, hence -1; 0 back means no signal came.
  const int signal = channels.finish(log, signalsHeldForTelling ? signalsHeldForTelling->fd() : -1);
  if (signal != 0) heldStopSignals::endBy(signal);
  signalsHeldForTelling.reset();
}

bool reportRecorded(const cycleReport& report) {
  if (!report.notSaved) return true;
  printErr("push feito, mas não foi possível gravar o estado: " + *report.notSaved);
  return false;
}

bool agentRenews(const cycleReport& report) { return agentAlive(report.saved, wallClockNanoseconds()); }

void warnWithoutAgent(const cycleReport& report) {
  // With renewal off, as after once on a disconnected host, nothing is expected to renew, so
  // nothing is said.
  if (!report.saved.Enabled || agentRenews(report)) return;
  const bool root = systemScope();
  // A user's own scope finds no agent although the system's service runs, so this case gets its
  // own message instead of the install hint.
  if (!root && systemServiceActive()) {
    printErr("aviso: nenhum agente seu está rodando para renovar este acesso; " + std::string(systemServiceRunning));
    return;
  }
  std::string warning = "aviso: nenhum agente está rodando para renovar este acesso";
  const std::int64_t expiry = expiriesOf(report.told.is, standing::granted).earliest;
  // The expiry is named only when this push got through and a granted entry has one; 0 means none
  // is known.
  if (report.outcome.gotThrough() && expiry != 0) warning += "; ele expira às " + hourMinuteLocal(expiry);
  warning += root ? " (rode: " + commandFor("install") + ")"
                  : " (rode: " + commandFor("install --user") + ", ou use sudo com o serviço do sistema)";
  printErr(warning);
}

}  // namespace tavrel
