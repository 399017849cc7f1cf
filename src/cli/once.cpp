// once: one push cycle by hand, whether renewal is on or off.
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/push_command.h"
#include "files/agent_log.h"
#include "update/push_cycle.h"

namespace tavrel {

int onceCommand(const arguments&) {
  config cfg;
  if (!readyToPush(cfg)) return 1;
  const dataDirectory data = commandDataDirectory();
  logger log = newLogger(data, true);
  announcer channels(announcedBy::command);
  const cycleReport report = pushAndTell(cfg, data, log, channels);
  if (report.failed) printErr("FAIL: " + *report.failed);
  if (!reportRecorded(report)) return 1;
  finishTelling(channels, log);
  warnWithoutAgent(report);
  return report.failed ? 1 : 0;
}

}  // namespace tavrel
