#include "service/units.h"

#include <algorithm>
#include <cstdlib>

#include <fcntl.h>

#include "files/config.h"
#include "files/os.h"
#include "files/paths.h"
#include "files/service_user.h"
#include "files/text.h"

namespace tavrel {

std::string systemdWord(std::string_view value, bool commandLine) {
  const bool plain = std::none_of(value.begin(), value.end(), [&](char c) {
    return isUnicodeSpace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '\\' || c == '%' ||
           (commandLine && c == '$');
  }) && value.find("\xC2\xA0") == std::string_view::npos;
  if (plain) return std::string(value);
  std::string word = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') word += '\\';
    if (c == '%') word += '%';
    if (commandLine && c == '$') word += '$';
    word += c;
  }
  word += '"';
  return word;
}

std::string serviceOf(std::string_view list) {
  return list.empty() ? "tavrel-wl" : "tavrel-wl@" + std::string(list);
}

std::string dropInDirOf(std::string_view list) {
  return "/etc/systemd/system/" + serviceOf(list) + ".service.d";
}

std::string dropInPathOf(std::string_view list) { return dropInDirOf(list) + "/10-hardening.conf"; }

std::string systemUnitOf(std::string_view list) { return list.empty() ? std::string(unitPath) : dropInPathOf(list); }

namespace {

// The system unit: the unnamed list's, with its data directory, or the named
// lists' template, which leaves the directory to each instance's drop-in.
std::string systemUnitText(std::string_view programPath, std::optional<std::string> dataDirectory,
                           std::string_view header) {
  std::string text(header);
  text += "[Unit]\n";
  text += "Description=Tavrel Whitelist client" + std::string(dataDirectory ? "" : ", lista %i") +
          " (renova o IP publico em " + std::string(defaultHost()) + ")\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + systemdWord(programPath, true) + " run\n";
  text += "Restart=always\n";
  text += "RestartSec=15\n";
  text += dataDirectory ? "Environment=" + systemdWord("TAVREL_WL_DIR=" + *dataDirectory, false) + "\n"
                        : "Environment=TAVREL_WL_LISTA=%i\n";
  text += "ProtectSystem=strict\n";
  if (dataDirectory) text += "ReadWritePaths=" + systemdWord(*dataDirectory, false) + "\n";
  text += "ProtectHome=true\n";
  text += "PrivateTmp=true\n";
  text += "NoNewPrivileges=true\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

}  // namespace

std::string unitText(std::string_view programPath, std::string_view dataDirectory) {
  return systemUnitText(programPath, std::string(dataDirectory), "");
}

std::string templateUnitText(std::string_view programPath, bool shipped) {
  return systemUnitText(programPath, std::nullopt,
                        shipped ? "# Shipped with the package: tavrel-wl --lista NOME install runs an instance of it,\n"
                                  "# tavrel-wl@NOME.service, with a drop-in of its own.\n"
                                : "# Written by tavrel-wl --lista NOME install; each list's instance has a drop-in of\n"
                                  "# its own, and the last uninstall removes it.\n");
}

namespace {

// What every unit of the agent asks of systemd, in its [Unit] section: a start
// limit, and where the manual is.
constexpr std::string_view watchedUnit =
    "Documentation=man:tavrel-wl(1)\n"
    "StartLimitIntervalSec=600\n"
    "StartLimitBurst=20\n";

// ... and in its [Service] section: readiness and a watchdog through systemd's
// notifications, private files, and the confinement that needs no namespace
// of its own, which a user's manager applies too.
constexpr std::string_view watchedService =
    "Type=notify\n"
    "NotifyAccess=main\n"
    // Nine ticks: the loop never waits on a push or a hook, so only an agent
    // that hangs misses them.
    "WatchdogSec=90\n"
    "UMask=0077\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "SystemCallFilter=@system-service\n"
    // The push's child confines its files with Landlock, which no group of
    // systemd's holds.
    "SystemCallFilter=landlock_create_ruleset landlock_add_rule landlock_restrict_self\n"
    "SystemCallErrorNumber=EPERM\n"
    "SystemCallArchitectures=native\n"
    "RestrictNamespaces=true\n"
    "RestrictRealtime=true\n"
    "RestrictSUIDSGID=true\n"
    "LockPersonality=true\n"
    "MemoryDenyWriteExecute=true\n";

}  // namespace

namespace {

std::string writableLines(const std::vector<std::string>& dirs) {
  std::string lines;
  for (const std::string& dir : dirs) lines += "ReadWritePaths=" + systemdWord("-" + dir, false) + "\n";
  return lines;
}

}  // namespace

std::string dropInText(bool defaultDataDir, const serviceNeeds& needs) {
  const std::optional<std::string>& credential = needs.credential;
  const std::string user(serviceUserName);
  return "# Written by tavrel-wl install, removed by tavrel-wl uninstall: how systemd\n"
         "# confines and watches the agent. The agent runs as its own user and needs no\n"
         "# capability; it reads its configuration, writes its data directory, and\n"
         "# speaks to the allow-list server, to systemd and to the kernel's routing\n"
         "# events.\n"
         "[Unit]\n" +
         std::string(watchedUnit) +
         "\n"
         "[Service]\n"
         "User=" + user + "\n"
         "Group=" + user + "\n"
         "Environment=TAVREL_WL_SCOPE=system\n"
         // Where the agent beats, in memory: every list's instance shares it,
         // and none removes it when it stops.
         "RuntimeDirectory=" + user + "\n"
         "RuntimeDirectoryPreserve=yes\n" +
         (defaultDataDir ? "StateDirectory=" + joinPath({user, needs.list}) + "\nStateDirectoryMode=0700\n"
                         : std::string()) +
         // A named list's directory, when it is not below the default.
         (needs.dataRoot && !needs.list.empty()
              ? "Environment=" + systemdWord("TAVREL_WL_DIR=" + *needs.dataRoot, false) + "\nReadWritePaths=" +
                    systemdWord(joinPath({*needs.dataRoot, needs.list}), false) + "\n"
              : std::string()) +
         (credential ? "LoadCredentialEncrypted=" + *credential + ":" + std::string(credentialStore) + "/" + *credential +
                           "\n"
                     : std::string()) +
         // A directory that may not be there yet ("-"): the service starts all the same.
         writableLines(needs.writableDirs) +
         std::string(watchedService) +
         // Beyond @system-service: no changing of owners or identities, no
         // raising of limits or priorities, for the agent and for its hook.
         "SystemCallFilter=~@privileged @resources\n"
         "CapabilityBoundingSet=\n"
         "AmbientCapabilities=\n"
         "PrivateDevices=true\n"
         "PrivateMounts=true\n"
         "PrivateUsers=true\n"
         "ProtectKernelTunables=true\n"
         "ProtectKernelModules=true\n"
         "ProtectKernelLogs=true\n"
         "ProtectControlGroups=true\n"
         "ProtectClock=true\n"
         "ProtectHostname=true\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "RemoveIPC=true\n"
         "DevicePolicy=closed\n"
         "KeyringMode=private\n";
}

std::optional<std::string> unitDataDir(std::string_view unit) {
  constexpr std::string_view prefix = "Environment=";
  constexpr std::string_view variable = "TAVREL_WL_DIR=";
  for (std::size_t at = 0; at < unit.size();) {
    const std::size_t end = std::min(unit.find('\n', at), unit.size());
    std::string_view line = unit.substr(at, end - at);
    at = end + 1;
    if (line.rfind(prefix, 0) != 0) continue;
    line.remove_prefix(prefix.size());
    // One word, as systemdWord wrote it: plain, or quoted with \\, \" and %% escaped.
    std::string word;
    if (!line.empty() && line.front() == '"' && line.size() >= 2 && line.back() == '"') {
      for (std::size_t i = 1; i + 1 < line.size(); ++i) {
        if (line[i] == '\\' && i + 2 < line.size()) {
          word += line[++i];
        } else if (line[i] == '%' && i + 2 < line.size() && line[i + 1] == '%') {
          word += line[++i];
        } else {
          word += line[i];
        }
      }
    } else {
      word = line;
    }
    if (word.rfind(variable, 0) == 0) return word.substr(variable.size());
  }
  return std::nullopt;
}

std::optional<std::string> unitCredential(std::string_view dropIn) {
  constexpr std::string_view prefix = "LoadCredentialEncrypted=";
  for (std::size_t at = 0; at < dropIn.size();) {
    const std::size_t end = std::min(dropIn.find('\n', at), dropIn.size());
    const std::string_view line = dropIn.substr(at, end - at);
    at = end + 1;
    if (line.rfind(prefix, 0) == 0) return std::string(line.substr(prefix.size(), line.find(':') - prefix.size()));
  }
  return std::nullopt;
}

std::string readUnit(const std::string& path) {
  std::string text;
  fileDescriptor file;
  if (openRegularFile(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0, file, path) || readAll(file.get(), text, path, 1 << 16)) {
    return "";
  }
  return text;
}

std::string_view sysusersLine() { return "u tavrel-wl - \"tavrel-wl, o agente do serviço\" /nonexistent"; }

std::string sysusersText() {
  return "# The user the system service runs as (and its hooks): no login, no home.\n" + std::string(sysusersLine()) + "\n";
}

std::string userUnitPath(std::string_view list) {
  const std::string file = serviceOf(list) + ".service";
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  if (configHome != nullptr && configHome[0] == '/') return joinPath({configHome, "systemd", "user", file});
  const char* home = std::getenv("HOME");
  return joinPath({home != nullptr ? home : "", ".config", "systemd", "user", file});
}

std::string userUnitText(std::string_view programPath, std::optional<std::string_view> dataDirectory,
                         std::string_view list) {
  // A condition takes its path as it stands, with specifiers expanded.
  std::string program;
  for (char c : programPath) program += c == '%' ? std::string("%%") : std::string(1, c);
  const std::string_view header =
      dataDirectory      ? "# Written by tavrel-wl install --user, removed by tavrel-wl uninstall --user.\n"
      : list.empty()     ? "# Shipped with the package: tavrel-wl install --user enables it, uninstall --user\n"
                           "# disables it.\n"
                         : "# Shipped with the package: tavrel-wl --lista NOME install --user enables its\n"
                           "# instance, tavrel-wl@NOME.service; uninstall --user disables it.\n";
  return std::string(header) +
         "[Unit]\n"
         "Description=Tavrel Whitelist client (renova o IP publico em " + std::string(defaultHost()) +
         "), agente do usuario" + (list.empty() ? std::string() : ", lista " + std::string(list)) + "\n" +
         std::string(watchedUnit) +
         // A removed package leaves the unit inactive instead of restarting a missing program.
         "ConditionPathExists=" + program + "\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + systemdWord(programPath, true) + " run\n"
         "Restart=always\n"
         "RestartSec=15\n" +
         (dataDirectory ? "Environment=" + systemdWord("TAVREL_WL_DIR=" + std::string(*dataDirectory), false) + "\n"
                        : std::string()) +
         (list.empty() ? std::string() : "Environment=TAVREL_WL_LISTA=" + std::string(list) + "\n") +
         std::string(watchedService) +
         "NoNewPrivileges=true\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

}  // namespace tavrel
