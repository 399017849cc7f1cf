#include "service/installer.h"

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

#include "agent/channels/metrics.h"
#include "files/atomic_file.h"
#include "files/config.h"
#include "files/local_time.h"
#include "files/paths.h"
#include "files/process.h"
#include "files/service_user.h"
#include "files/state_file.h"
#include "files/text.h"
#include "service/units.h"
#include "update/verdict.h"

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

// What the service reads of the system's configuration: the files it names
// (config.ini, and a token file), and what else it needs of the service.
struct configuration {
  std::vector<std::string> files;
  serviceNeeds needs;
};

configuration systemConfiguration() {
  config cfg;
  (void)loadConfigFrom(std::string(systemConfigPath), cfg);  // what it names is enough
  configuration read;
  read.needs.credential = credentialName(cfg);
  read.files = {std::string(systemConfigPath), read.needs.credential ? std::string() : cfg.tokenFile};
  // A path the agent would refuse gets no room in the unit either.
  if (!cfg.metrics.empty() && !metricsPathFault(cfg.metrics) && !hasControlCharacter(cfg.metrics)) {
    read.needs.metricsDir = parentDir(cfg.metrics);
  }
  return read;
}

error writeDropIn(bool defaultDataDir, const configuration& read, std::vector<std::string>& said) {
  if (::mkdir(std::string(dropInDir).c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", dropInDir, errno);
  if (error failed = replaceFile(std::string(dropInPath), dropInText(defaultDataDir, read.needs), 0644)) return failed;
  if (read.needs.metricsDir) said.push_back("o serviço pode escrever em " + *read.needs.metricsDir + " (métricas)");
  return {};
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
  if (error failed = writeDropIn(joinPath({dir}) == systemDataDir, read, said)) return failed;
  if (error failed = switchRenewal(dataDirectory{dir}, true, true)) return failed;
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
  if (error failed = writeDropIn(joinPath({dir}) == systemDataDir, read, said)) return failed;
  if (error failed = handOverDataDir(dir, user)) return failed;
  for (const std::string& path : read.files) shareAndSay(path, user, said);
  return systemctl({"daemon-reload"});
}

error uninstallSystemd(bool& wasInstalled) {
  wasInstalled = ::access(std::string(unitPath).c_str(), F_OK) == 0 || ::access(std::string(dropInPath).c_str(), F_OK) == 0;
  if (!wasInstalled) return {};
  // The files go even when systemctl fails (a service that is not loaded, a
  // systemd that is not running): they would start the agent again at boot.
  const error notDisabled = systemctl({"disable", "--now", "tavrel-wl"});
  for (std::string_view path : {dropInPath, unitPath}) {
    if (::unlink(std::string(path).c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
  }
  // The directory goes too when nothing of the administrator's own is left in it.
  ::rmdir(std::string(dropInDir).c_str());
  const error notReloaded = systemctl({"daemon-reload"});
  if (notDisabled) {
    return *notDisabled + " (a unidade e o drop-in foram removidos; um agente em execução segue até parar: "
                          "systemctl stop tavrel-wl)";
  }
  return notReloaded;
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
  if (error failed = switchRenewal(dataDirectory{dir}, true, true)) return failed;
  return startService({"--user"});
}

error uninstallUserService(std::string& said) {
  const std::string path = userUnitPath();
  const bool managed = !systemctl({"--user", "disable", "--now", "tavrel-wl"});
  std::vector<std::string> left;
  if (!managed) {
    // Without the user's manager, what enabled the unit is undone by hand:
    // the link that install --user made, to its own unit or the package's.
    const std::string link = joinPath({parentDir(path), "default.target.wants", "tavrel-wl.service"});
    struct stat info {};
    if (::lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && ::unlink(link.c_str()) != 0) {
      left.push_back(link + " (" + causeText(errno) + ")");
    }
  }
  if (writtenByInstall(path) && ::unlink(path.c_str()) != 0) left.push_back(path + " (" + causeText(errno) + ")");
  if (managed) (void)systemctl({"--user", "daemon-reload"});
  if (!left.empty()) {
    std::string files;
    for (const std::string& file : left) files += (files.empty() ? "" : ", ") + file;
    return "não foi possível remover: " + files;
  }
  if (!managed && agentAlive(loadState(commandDataDirectory()), wallClockNanoseconds())) {
    return "o gerenciador de serviços do usuário não está acessível, e o agente segue rodando: a unidade foi "
           "desativada e volta só se for instalada de novo; pare-o numa sessão do usuário com: systemctl --user "
           "stop tavrel-wl";
  }
  said = managed ? "serviço systemd do usuário removido"
                 : "serviço systemd do usuário removido (o gerenciador não estava acessível: o vínculo que o ativava "
                   "foi removido direto)";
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
