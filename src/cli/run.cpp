// run: the agent, until a stop signal.
#include <cerrno>
#include <unistd.h>

#include "agent/agent_loop.h"
#include "cli/commands.h"
#include "files/journal.h"
#include "files/os.h"
#include "files/paths.h"

namespace tavrel {

// Prints nothing: the agent's lines go to its log. A setup or wait that fails
// ends it with status 1, so that systemd starts it again. When its program
// file was replaced, the agent runs the new one in its place.
int runCommand(const arguments&) {
  // Waiting long on a lock that another process holds would keep the agent
  // from its stop signal.
  const dataDirectory data{dataDir(), agentLockPatience};
  logger log = newLogger(data, false);
  // Under systemd the journal gets the lines too; elsewhere nothing is printed.
  if (stderrIsJournal()) log.alsoToJournal();
  cancellation stop;
  std::string replacedBy;
  error failed = cancellation::onSignals(stop);
  if (!failed) failed = runLoop(stop, log, data, agentPacing{}, replacedBy);
  if (!failed && !replacedBy.empty()) {
    // Signals stay blocked across the exec: one that comes meanwhile waits for the new agent.
    const char* argv[] = {replacedBy.c_str(), "run", nullptr};
    ::execv(replacedBy.c_str(), const_cast<char* const*>(argv));
    failed = osError("exec", replacedBy, errno);
  }
  if (failed) {
    log.log("ERROR", "agente parou: " + *failed);
    return 1;
  }
  return 0;
}

}  // namespace tavrel
