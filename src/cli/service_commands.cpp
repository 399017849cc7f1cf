// install and uninstall: the systemd service that runs the agent.
#include <string>

#include "agent/service.h"
#include "cli/commands.h"
#include "cli/console.h"

namespace tavrel {

int installCommand(const arguments&) {
  if (error failed = installSystemd()) {
    printErr(*failed);
    return 1;
  }
  printOut("serviço systemd instalado e ativo: " + std::string(unitPath));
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
