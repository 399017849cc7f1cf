// install and uninstall: the systemd service that runs the agent.
#include <string>

#include "agent/service.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "files/config.h"
#include "files/paths.h"

namespace tavrel {

int installCommand(const arguments&) {
  if (error failed = installSystemd()) {
    printErr(*failed);
    return 1;
  }
  printOut("serviço systemd instalado e ativo: " + std::string(unitPath));
  // The service reads the root configuration at every tick: say now what will
  // keep it from renewing, or expose the token.
  config cfg;
  if (error unusable = loadConfig(cfg)) {
    printErr("aviso: " + *unusable + "; o serviço só renova quando " + configPath() + " existir com o token");
  }
  if (std::optional<std::string> exposed = exposedTokenWarning(configPath())) printErr(*exposed);
  return 0;
}

int uninstallCommand(const arguments&) {
  if (error failed = uninstallSystemd()) {
    printErr(*failed);
    return 1;
  }
  printOut("serviço systemd removido");
  return 0;
}

}  // namespace tavrel
