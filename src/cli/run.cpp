// run: the agent, until a stop signal.
#include "agent/agent_clock.h"
#include "agent/agent_loop.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "files/journal.h"
#include "files/paths.h"
#include "files/service_user.h"

namespace tavrel {

// Prints nothing: the agent's lines go to its log. A setup or wait that fails
// ends it with status 1, so that systemd starts it again.
int runCommand(const arguments&) {
  // Root that starts the agent by hand gets the service's, as systemd starts it.
  if (error failed = leaveRoot()) {
    printErr(*failed);
    return 1;
  }
  // Waiting long on a lock that another process holds would keep the agent
  // from its stop signal.
  const dataDirectory data{dataDir(), agentLockPatience};
  logger log = newLogger(data, false);
  // Under systemd the journal gets the lines too; elsewhere nothing is printed.
  if (stderrIsJournal()) log.alsoToJournal();
  cancellation stop;
  error failed = cancellation::onSignals(stop);
  if (!failed) failed = runLoop(stop, log, data, agentPacing{}, *systemClock());
  if (failed) {
    log.log("ERROR", "agente parou: " + *failed);
    return 1;
  }
  return 0;
}

}  // namespace tavrel
