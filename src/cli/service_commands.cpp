// install and uninstall: the systemd service that runs the agent, root's or
// the user's own.
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "files/config.h"
#include "files/os.h"
#include "files/paths.h"
#include "service/installer.h"
#include "service/units.h"

namespace tavrel {

namespace {

// What keeps the service from renewing with the configuration at path, as one
// sentence that names the file once.
std::string configWarning(const std::string& path, configFault fault, const error& unusable) {
  std::string why;
  switch (fault) {
    case configFault::missing:
      return "aviso: " + path + " não existe; o serviço só renova quando ele existir com o token";
    case configFault::noToken:
      return "aviso: " + path + " não tem token; o serviço só renova quando ele tiver o token";
    case configFault::noPermission: why = "não pode ser lido (sem permissão)"; break;
    case configFault::notAFile: why = "não é um arquivo comum"; break;
    case configFault::tooLarge: why = "é grande demais (mais de 1 MiB)"; break;
    case configFault::unsafe:
    case configFault::tokenFile:
    case configFault::badUrl:
      return "aviso: " + configFaultText(path, fault, unusable) + "; o serviço só renova quando isso for corrigido";
    case configFault::none:
    case configFault::unreadable: why = "não pôde ser lido"; break;
  }
  return "aviso: " + path + " " + why + "; o serviço só renova quando ele puder ser lido e tiver o token";
}

// Whether a configuration fault keeps the service from reading its
// configuration or token, rather than leaving a part of it to be written.
bool unreadable(configFault fault) {
  return fault != configFault::none && fault != configFault::missing && fault != configFault::noToken &&
         fault != configFault::badUrl;
}

// The warnings that follow an install: a configuration that will not do, or
// that exposes the token. False, with that said, when the service cannot
// read its configuration or token: the install did not give a working agent.
bool warnOfConfiguration() {
  const std::string path = configPath();
  config cfg;  // what it names is enough for the warnings of its files
  configFault fault = configFault::none;
  if (const error unusable = loadConfigFrom(path, cfg, fault)) printErr(configWarning(path, fault, unusable));
  bool serviceReads = !unreadable(fault);
  for (const std::string& warning : tokenWarnings(path, cfg)) printErr(warning);
  for (const std::string& file : {path, credentialName(cfg) ? std::string() : cfg.tokenFile}) {
    if (!file.empty() && unreadableByService(file)) serviceReads = false;
  }
  if (!serviceReads) printErr("o serviço está instalado, mas não renova até que possa ler a configuração e o token");
  return serviceReads;
}

std::string userName() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : std::to_string(::geteuid());
}

int installUser() {
  std::string path;
  if (error failed = installUserService(path)) {
    printErr(*failed);
    return 1;
  }
  printOut("serviço systemd do usuário instalado e ativo: " + path);
  const std::string user = userName();
  if (::access(("/var/lib/systemd/linger/" + user).c_str(), F_OK) != 0) {
    printOut("para renovar também sem uma sessão aberta: loginctl enable-linger " + user);
  }
  return warnOfConfiguration() ? 0 : 1;
}

// After a package upgrade: the drop-in of an installed service is rewritten.
int refresh() {
  std::vector<std::string> refreshed, said;
  if (error failed = refreshSystemd(refreshed, said)) {
    printErr(*failed);
    return 1;
  }
  for (const std::string& dropIn : refreshed) printOut("serviço systemd atualizado: " + dropIn);
  for (const std::string& line : said) printOut(line);
  return 0;
}

}  // namespace

int installCommand(const arguments& args) {
  const std::string_view option = args.empty() ? std::string_view() : args[0];
  if (option == "--user") return installUser();
  if (option == "--refresh") return refresh();
  std::vector<std::string> said;
  if (error failed = installSystemd(said)) {
    // An ordinary user may want an agent of their own instead.
    if (!runningAsRoot()) *failed += " (para um agente só seu: tavrel-wl install --user)";
    printErr(*failed);
    return 1;
  }
  printOut("serviço systemd instalado e ativo: " +
           (listName().empty() ? std::string(unitPath) : serviceOf(listName()) + ".service"));
  for (const std::string& line : said) printOut(line);
  // The service reads the root configuration at every tick: say now what will
  // keep it from renewing, or expose the token.
  return warnOfConfiguration() ? 0 : 1;
}

int uninstallCommand(const arguments& args) {
  if (!args.empty() && args[0] == "--user") {
    std::vector<std::string> said;
    if (error failed = uninstallUserService(said)) {
      printErr(*failed);
      return 1;
    }
    for (const std::string& line : said) printOut(line);
    return 0;
  }
  bool wasInstalled = false;
  std::vector<std::string> removed;
  const error failed = uninstallSystemd(wasInstalled, removed);
  if (!failed) {
    printOut(!wasInstalled        ? "serviço systemd não está instalado: nada a remover"
             : listName().empty() ? std::string("serviço systemd removido")
                                  : "serviço systemd removido: " + serviceOf(listName()) + ".service");
  }
  for (const std::string& file : removed) printOut("removido: " + file);
  if (failed) {
    printErr(*failed);
    return 1;
  }
  return 0;
}

}  // namespace tavrel
