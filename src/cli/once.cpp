// once: one push cycle by hand, whether renewal is on or off.
#include "cli/commands.h"
#include "cli/console.h"
#include "files/agent_log.h"
#include "files/config.h"
#include "files/paths.h"
#include "update/push_cycle.h"

namespace tavrel {

int onceCommand(const arguments&) {
  config cfg;
  if (error unusable = loadConfig(cfg)) {
    printErr(*unusable);
    return 1;
  }
  if (std::optional<std::string> exposed = exposedTokenWarning(configPath())) printErr(*exposed);
  logger log = newLogger(true);
  if (error failed = doPush(cfg.url, cfg.token, log, pushWhere::inThisProcess)) {
    printErr("FAIL: " + *failed);
    return 1;
  }
  return 0;
}

}  // namespace tavrel
