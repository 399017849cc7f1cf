// once: one push cycle by hand, whether renewal is on or off.
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/push_config.h"
#include "files/agent_log.h"
#include "update/push_cycle.h"

namespace tavrel {

int onceCommand(const arguments&) {
  config cfg;
  if (!loadPushConfig(cfg)) return 1;
  logger log = newLogger(true);
  if (error failed = doPush(cfg.url, cfg.token, log, pushWhere::inThisProcess)) {
    printErr("FAIL: " + *failed);
    return 1;
  }
  return 0;
}

}  // namespace tavrel
