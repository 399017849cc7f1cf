/*
 * Loads a push's configuration and prints what is wrong: an unusable one stops the command, an
 * exposed token only warns.
 */
#include "cli/push_config.h"

#include "cli/console.h"
#include "files/paths.h"

namespace tavrel {

bool loadPushConfig(config& cfg) {
  if (error unusable = loadConfig(cfg)) {
    printErr(*unusable);
    return false;
  }
  if (std::optional<std::string> exposed = exposedTokenWarning(configPath())) printErr(*exposed);
  return true;
}

}  // namespace tavrel
