#include "agent/service.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/atomic_file.h"
#include "files/config.h"
#include "files/local_time.h"
#include "files/paths.h"
#include "files/process.h"
#include "files/service_user.h"
#include "files/state_file.h"
#include "files/text.h"

namespace tavrel {

namespace {

bool hasControlCharacter(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// True when path lies in a directory that ProtectHome=true hides from the service.
bool hiddenFromService(std::string_view path) {
  for (std::string_view hidden : {"/home", "/root", "/run/user"}) {
    if (path.substr(0, hidden.size()) == hidden && (path.size() == hidden.size() || path[hidden.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// The program's own file, symbolic links resolved.
error programPath(std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath("/proc/self/exe", resolved) == nullptr) return osError("realpath", "/proc/self/exe", errno);
  path = resolved;
  return {};
}

error systemctl(const std::vector<std::string>& args) {
  std::string output;
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  error failed = runProgram(argv, &output);
  if (!failed) return {};
  std::string joined;
  for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;
  return "systemctl " + joined + ": " + *failed + " " + std::string(trimSpace(output));
}

}  // namespace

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

std::string unitText(std::string_view programPath, std::string_view dataDirectory) {
  const std::string dir(dataDirectory);
  std::string text;
  text += "[Unit]\n";
  text += "Description=Tavrel Whitelist client (renova o IP publico em " + std::string(defaultHost()) + ")\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + systemdWord(programPath, true) + " run\n";
  text += "Restart=always\n";
  text += "RestartSec=15\n";
  text += "Environment=" + systemdWord("TAVREL_WL_DIR=" + dir, false) + "\n";
  text += "ProtectSystem=strict\n";
  text += "ReadWritePaths=" + systemdWord(dir, false) + "\n";
  text += "ProtectHome=true\n";
  text += "PrivateTmp=true\n";
  text += "NoNewPrivileges=true\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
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
    "SystemCallErrorNumber=EPERM\n"
    "SystemCallArchitectures=native\n"
    "RestrictNamespaces=true\n"
    "RestrictRealtime=true\n"
    "RestrictSUIDSGID=true\n"
    "LockPersonality=true\n"
    "MemoryDenyWriteExecute=true\n";

}  // namespace

std::string dropInText(bool defaultDataDir, const std::optional<std::string>& credential) {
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
         "Environment=TAVREL_WL_SCOPE=system\n" +
         (defaultDataDir ? "StateDirectory=" + user + "\nStateDirectoryMode=0700\n" : std::string()) +
         (credential ? "LoadCredentialEncrypted=" + *credential + ":" + std::string(credentialStore) + "/" + *credential +
                           "\n"
                     : std::string()) +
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

std::string_view sysusersLine() { return "u tavrel-wl - \"tavrel-wl, o agente do serviço\" /nonexistent"; }

namespace {

// The data directory as a unit must name it: the service runs in "/" (or the
// user's home), so a relative one would mean another place there.
error absoluteDataDir(std::string& dir) {
  dir = dataDir();
  if (dir.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return osError("getwd", ".", errno);
    dir = joinPath({cwd, dir});
  }
  return {};
}

error checkUnitPaths(const std::string& program, const std::string& dir) {
  for (const std::string& path : {program, dir}) {
    if (hasControlCharacter(path)) {
      return "caminho com caractere de controle não pode ir para a unidade systemd: " + quoteText(path);
    }
  }
  return {};
}

// Switches renewal on when it is off; an earlier change stays as it was.
error switchOn(const std::string& dir) {
  const error notSaved = saveState(dataDirectory{dir}, [](state& record) {
    if (record.Enabled) return;
    record.Enabled = true;
    record.ChangedAt = unixNow();
  });
  if (notSaved) return "não foi possível gravar o estado: " + *notSaved;
  return {};
}

// What the service reads of the system's configuration: the files it names
// (config.ini, and a token file), and an encrypted credential it names.
struct configuration {
  std::vector<std::string> files;
  std::optional<std::string> credential;
};

configuration systemConfiguration() {
  config cfg;
  (void)loadConfigFrom(std::string(systemConfigPath), cfg);  // what it names is enough
  const std::optional<std::string> credential = credentialName(cfg);
  return {{std::string(systemConfigPath), credential ? std::string() : cfg.tokenFile}, credential};
}

error writeDropIn(bool defaultDataDir, const configuration& read) {
  if (::mkdir(std::string(dropInDir).c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", dropInDir, errno);
  return replaceFile(std::string(dropInPath), dropInText(defaultDataDir, read.credential), 0644);
}

// The service user, made the way the package makes it when the system has
// none yet: systemd-sysusers where it is, else adduser.
error ensureServiceUser(serviceUser& user) {
  if (const std::optional<serviceUser> found = findServiceUser()) {
    user = *found;
    return {};
  }
  std::string sysusersOutput, adduserOutput;
  error made = runProgram({"systemd-sysusers", "--inline", std::string(sysusersLine())}, &sysusersOutput);
  if (made || !findServiceUser()) {
    made = runProgram({"adduser", "--system", "--group", "--no-create-home", "--home", "/nonexistent", "--quiet",
                       std::string(serviceUserName)},
                      &adduserOutput);
  }
  if (const std::optional<serviceUser> found = findServiceUser()) {
    user = *found;
    return {};
  }
  std::string why = made.value_or("nenhum dos dois o criou");
  if (const std::string_view said = trimSpace(adduserOutput); !said.empty()) why += " " + std::string(said);
  return "não foi possível criar o usuário " + std::string(serviceUserName) + " (systemd-sysusers, adduser: " + why + ")";
}

// Makes a file of the configuration readable to the service's group where it
// was root's alone, and says so.
void shareAndSay(const std::string& path, const serviceUser& user, std::vector<std::string>& said) {
  bool changed = false;
  if (error failed = shareWithService(path, user, changed)) {
    said.push_back("aviso: " + *failed);
  } else if (changed) {
    said.push_back("legível pelo serviço: " + path + " (0640 root:" + std::string(serviceUserName) + ")");
  }
}

// systemctl's daemon-reload, enable and restart, the first failure ending it.
// The agent starts once: restart starts a service that is not running and
// restarts one that is, on the unit just written; an enable --now before it
// would start an agent only for the restart to stop it again.
error startService(const std::vector<std::string>& scope) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"daemon-reload"},
                                                std::vector<std::string>{"enable", "tavrel-wl"},
                                                std::vector<std::string>{"restart", "tavrel-wl"}}) {
    std::vector<std::string> args = scope;
    args.insert(args.end(), words.begin(), words.end());
    if (error failed = systemctl(args)) return failed;
  }
  return {};
}

}  // namespace

error installSystemd(std::vector<std::string>& said) {
  if (!runningAsRoot()) return "no Linux o serviço systemd precisa ser instalado como root";
  std::string program;
  if (error failed = programPath(program)) return failed;
  if (hiddenFromService(program)) {
    return "o serviço não enxerga " + program +
           " (ProtectHome=true esconde /home, /root e /run/user); copie o programa antes para um local do "
           "sistema, como /usr/local/bin, e rode o install de lá";
  }
  // The service runs the file at every start, and the agent follows a file
  // replaced there: only root may be able to change it or its path.
  std::optional<unsafePlace> unsafe;
  if (error failed = findUnsafeForRoot(program, unsafe)) return failed;
  if (unsafe) {
    return "o programa " + program + " está num caminho que outro usuário pode alterar (" + unsafe->path + " " +
           unsafe->why + "); o serviço o roda a cada início: instale o pacote, ou copie o programa para "
           "/usr/local/bin e rode o install de lá";
  }
  std::string dir;
  if (error failed = absoluteDataDir(dir)) return failed;
  if (error bad = checkUnitPaths(program, dir)) return bad;
  serviceUser user{};
  if (error failed = ensureServiceUser(user)) return failed;

  if (error failed = handOverDataDir(dir, user)) return failed;
  const configuration read = systemConfiguration();
  if (error failed = replaceFile(std::string(unitPath), unitText(program, dir), 0644)) return failed;
  if (error failed = writeDropIn(joinPath({dir}) == systemDataDir, read)) return failed;
  if (error failed = switchOn(dir)) return failed;
  // Again, for the state file that root has just written.
  if (error failed = handOverDataDir(dir, user)) return failed;
  for (const std::string& file : read.files) shareAndSay(file, user, said);
  return startService({});
}

error refreshSystemd(bool& installed, std::vector<std::string>& said) {
  installed = ::access(std::string(unitPath).c_str(), F_OK) == 0;
  if (!installed) return {};
  if (!runningAsRoot()) return "no Linux o serviço systemd precisa ser instalado como root";
  std::string unit;
  fileDescriptor file;
  if (error failed = openRegularFile(AT_FDCWD, std::string(unitPath), O_RDONLY, 0, file, unitPath)) return failed;
  if (error failed = readAll(file.get(), unit, unitPath, 1 << 16)) return failed;
  const std::string dir = unitDataDir(unit).value_or(std::string(systemDataDir));
  serviceUser user{};
  if (error failed = ensureServiceUser(user)) return failed;
  const configuration read = systemConfiguration();
  if (error failed = writeDropIn(joinPath({dir}) == systemDataDir, read)) return failed;
  if (error failed = handOverDataDir(dir, user)) return failed;
  for (const std::string& path : read.files) shareAndSay(path, user, said);
  return systemctl({"daemon-reload"});
}

error uninstallSystemd() {
  // systemctl's outcome is not looked at: a service that is not there, or a
  // systemd that is not running, must not keep its files from going.
  (void)runProgram({"systemctl", "disable", "--now", "tavrel-wl"}, nullptr);
  for (std::string_view path : {dropInPath, unitPath}) {
    if (::unlink(std::string(path).c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
  }
  // The directory goes too when nothing of the administrator's own is left in it.
  ::rmdir(std::string(dropInDir).c_str());
  (void)runProgram({"systemctl", "daemon-reload"}, nullptr);
  return {};
}

std::string userUnitPath() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  if (configHome != nullptr && configHome[0] == '/') return joinPath({configHome, "systemd", "user", "tavrel-wl.service"});
  const char* home = std::getenv("HOME");
  return joinPath({home != nullptr ? home : "", ".config", "systemd", "user", "tavrel-wl.service"});
}

std::string userUnitText(std::string_view programPath, std::optional<std::string_view> dataDirectory) {
  // A condition takes its path as it stands, with specifiers expanded.
  std::string program;
  for (char c : programPath) program += c == '%' ? std::string("%%") : std::string(1, c);
  return std::string(dataDirectory ? "# Written by tavrel-wl install --user, removed by tavrel-wl uninstall --user.\n"
                                    : "# Shipped with the package: tavrel-wl install --user enables it, uninstall --user\n"
                                      "# disables it.\n") +
         "[Unit]\n"
         "Description=Tavrel Whitelist client (renova o IP publico em " + std::string(defaultHost()) +
         "), agente do usuario\n" + std::string(watchedUnit) +
         // A removed package leaves the unit inactive instead of restarting a missing program.
         "ConditionPathExists=" + program + "\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + systemdWord(programPath, true) + " run\n"
         "Restart=always\n"
         "RestartSec=15\n" +
         (dataDirectory ? "Environment=" + systemdWord("TAVREL_WL_DIR=" + std::string(*dataDirectory), false) + "\n"
                        : std::string()) +
         std::string(watchedService) +
         "NoNewPrivileges=true\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::optional<std::string> packagedUserUnit(const std::string& programPath) {
  const std::string bin = parentDir(programPath);
  if (bin.size() < 4 || bin.substr(bin.size() - 4) != "/bin") return std::nullopt;
  const std::string unit = joinPath({parentDir(bin), "lib", "systemd", "user", "tavrel-wl.service"});
  if (::access(unit.c_str(), R_OK) != 0) return std::nullopt;
  return unit;
}

namespace {

// Whether the unit at path is one this program wrote (not the user's own).
bool writtenByInstall(const std::string& path) {
  fileDescriptor file;
  std::string text;
  if (openRegularFile(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW, 0, file, path) || readAll(file.get(), text, path, 1 << 16)) {
    return false;
  }
  return text.rfind("# Written by tavrel-wl install --user", 0) == 0;
}

std::string currentUserName() { return userName(::geteuid()); }

}  // namespace

error installUserService(std::string& path) {
  path = userUnitPath();
  if (systemScope()) return "como root, use: tavrel-wl install (o serviço do sistema)";
  std::string program;
  if (error failed = programPath(program)) return failed;
  std::string dir;
  if (error failed = absoluteDataDir(dir)) return failed;
  if (error bad = checkUnitPaths(program, dir)) return bad;
  // Nothing is written, and renewal stays as it was, unless the manager that
  // would run the agent is there.
  if (runProgram({"systemctl", "--user", "show-environment"}, nullptr)) {
    return "o gerenciador de serviços do usuário não está acessível (sem sessão): entre numa sessão gráfica ou de "
           "terminal, ou rode: sudo loginctl enable-linger " +
           currentUserName();
  }
  const std::optional<std::string> packaged = packagedUserUnit(program);
  const bool ownDir = std::getenv("TAVREL_WL_DIR") != nullptr && std::getenv("TAVREL_WL_DIR")[0] != '\0';

  // Not looked at here: the state save below fails with the reason when the
  // directory cannot be made.
  (void)makeDirs(dir, 0700);
  if (packaged && !ownDir) {
    // The package's unit; one this program wrote earlier would hide it, and
    // its link would keep the package's from being enabled.
    if (writtenByInstall(path)) {
      (void)runProgram({"systemctl", "--user", "disable", "tavrel-wl"}, nullptr);
      if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
    }
    path = *packaged;
  } else {
    if (error failed = makeDirs(parentDir(path), 0755)) return failed;
    if (error failed = replaceFile(path, userUnitText(program, dir), 0644)) return failed;
  }
  if (error failed = switchOn(dir)) return failed;
  return startService({"--user"});
}

error uninstallUserService() {
  const std::string path = userUnitPath();
  (void)runProgram({"systemctl", "--user", "disable", "--now", "tavrel-wl"}, nullptr);
  if (::access(path.c_str(), F_OK) == 0 && ::unlink(path.c_str()) != 0) return osError("remove", path, errno);
  (void)runProgram({"systemctl", "--user", "daemon-reload"}, nullptr);
  return {};
}

bool systemServiceActive() {
  // What systemd keeps of every active unit, readable by anyone, without
  // asking it over the bus.
  char target[256];
  return ::access(std::string(unitPath).c_str(), F_OK) == 0 &&
         ::readlink("/run/systemd/units/invocation:tavrel-wl.service", target, sizeof target) > 0;
}

}  // namespace tavrel
