#include "service/installer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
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
  bool defaultDataDir = true;  // the list's data directory is the system's own, which systemd makes
};

// A list's, with its data directory at dir.
configuration systemConfiguration(const std::string& list, const std::string& dir) {
  const std::string path = configPathOf(list);
  config cfg;
  (void)loadConfigFrom(path, cfg);  // what it names is enough
  configuration read;
  read.needs.list = list;
  read.defaultDataDir = dir == joinPath({systemDataDir, list});
  if (!list.empty() && !read.defaultDataDir) read.needs.dataRoot = parentDir(dir);
  read.needs.credential = credentialName(cfg);
  read.files = {path, read.needs.credential ? std::string() : cfg.tokenFile};
  // A path the agent would refuse gets no room in the unit either.
  if (!cfg.metrics.empty() && !metricsPathFault(cfg.metrics) && !hasControlCharacter(cfg.metrics)) {
    read.needs.metricsDir = parentDir(cfg.metrics);
  }
  return read;
}

error writeDropIn(const configuration& read, std::vector<std::string>& said) {
  const std::string& list = read.needs.list;
  if (::mkdir(dropInDirOf(list).c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", dropInDirOf(list), errno);
  if (error failed = replaceFile(dropInPathOf(list), dropInText(read.defaultDataDir, read.needs), 0644)) return failed;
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
error startService(const std::vector<std::string>& scope, const std::string& service) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"daemon-reload"},
                                                std::vector<std::string>{"enable", service},
                                                std::vector<std::string>{"restart", service}}) {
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

  const std::string& list = listName();
  if (error failed = handOverDataDir(dir, user)) return failed;
  const configuration read = systemConfiguration(list, dir);
  if (list.empty()) {
    if (error failed = replaceFile(std::string(unitPath), unitText(program, dir), 0644)) return failed;
  } else if (!packagedUnit(program, "system", "tavrel-wl@.service")) {
    if (error failed = replaceFile(std::string(templatePath), templateUnitText(program, false), 0644)) return failed;
  }
  if (error failed = writeDropIn(read, said)) return failed;
  // The directory is the service user's now: its state is written as that user.
  if (error failed = asServiceUser(user, [&dir] { return switchRenewal(dataDirectory{dir}, true, true); })) {
    return failed;
  }
  for (const std::string& file : read.files) shareAndSay(file, user, said);
  return startService({}, serviceOf(list));
}

namespace {

// A unit file's text, up to 64 KiB (flags: O_NOFOLLOW, say); none when it
// cannot be read.
std::optional<std::string> unitFileText(const std::string& path, int flags = 0) {
  std::string text;
  fileDescriptor file;
  if (openRegularFile(AT_FDCWD, path, O_RDONLY | flags, 0, file, path) || readAll(file.get(), text, path, 1 << 16)) {
    return std::nullopt;
  }
  return text;
}

// Whether the unit at path is one this program wrote (its first line begins
// with mark), not the administrator's or the user's own; not through a link.
bool writtenByInstall(const std::string& path, std::string_view mark) {
  return unitFileText(path, O_NOFOLLOW).value_or("").rfind(mark, 0) == 0;
}

// The named lists whose instance has a drop-in, in the order of their names.
std::vector<std::string> installedLists() {
  std::vector<std::string> lists;
  constexpr std::string_view prefix = "tavrel-wl@", suffix = ".service.d";
  if (DIR* units = ::opendir("/etc/systemd/system")) {
    while (const dirent* entry = ::readdir(units)) {
      const std::string_view name = entry->d_name;
      if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
          name.substr(name.size() - suffix.size()) != suffix) {
        continue;
      }
      const std::string list(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
      if (!listNameFault(list) && ::access(dropInPathOf(list).c_str(), F_OK) == 0) lists.push_back(list);
    }
    ::closedir(units);
  }
  std::sort(lists.begin(), lists.end());
  return lists;
}

// The data directory of an installed service: the unnamed list's unit names
// it; a named list's drop-in names the list's parent when it is not the default.
std::string installedDataDir(const std::string& list) {
  if (list.empty()) {
    return unitDataDir(unitFileText(std::string(unitPath)).value_or("")).value_or(std::string(systemDataDir));
  }
  return joinPath({unitDataDir(unitFileText(dropInPathOf(list)).value_or("")).value_or(std::string(systemDataDir)), list});
}

}  // namespace

error refreshSystemd(std::vector<std::string>& refreshed, std::vector<std::string>& said) {
  std::vector<std::string> lists = installedLists();
  if (::access(std::string(unitPath).c_str(), F_OK) == 0) lists.insert(lists.begin(), "");
  if (lists.empty()) return {};
  if (!runningAsRoot()) return "no Linux o serviço systemd precisa ser instalado como root";
  serviceUser user{};
  if (error failed = ensureServiceUser(user)) return failed;
  for (const std::string& list : lists) {
    const std::string dir = installedDataDir(list);
    const configuration read = systemConfiguration(list, dir);
    if (error failed = writeDropIn(read, said)) return failed;
    refreshed.push_back(dropInPathOf(list));
    if (error failed = handOverDataDir(dir, user)) return failed;
    for (const std::string& path : read.files) shareAndSay(path, user, said);
  }
  return systemctl({"daemon-reload"});
}

error uninstallSystemd(bool& wasInstalled) {
  const std::string& list = listName();
  const std::string unit = list.empty() ? std::string(unitPath) : std::string();
  wasInstalled = (!unit.empty() && ::access(unit.c_str(), F_OK) == 0) || ::access(dropInPathOf(list).c_str(), F_OK) == 0;
  if (!wasInstalled) return {};
  // The files go even when systemctl fails (a service that is not loaded, a
  // systemd that is not running): they would start the agent again at boot.
  const error notDisabled = systemctl({"disable", "--now", serviceOf(list)});
  for (const std::string& path : {dropInPathOf(list), unit}) {
    if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
  }
  // The directory goes too when nothing of the administrator's own is left in it.
  ::rmdir(dropInDirOf(list).c_str());
  // The template this program wrote goes with the last instance.
  if (!list.empty() && installedLists().empty() &&
      writtenByInstall(std::string(templatePath), "# Written by tavrel-wl")) {
    ::unlink(std::string(templatePath).c_str());
  }
  const error notReloaded = systemctl({"daemon-reload"});
  if (notDisabled) {
    return *notDisabled + " (a unidade e o drop-in foram removidos; um agente em execução segue até parar: "
                          "systemctl stop " + serviceOf(list) + ")";
  }
  return notReloaded;
}

std::optional<std::string> packagedUnit(const std::string& programPath, std::string_view manager,
                                        std::string_view file) {
  const std::string bin = parentDir(programPath);
  if (bin.size() < 4 || bin.substr(bin.size() - 4) != "/bin") return std::nullopt;
  const std::string unit = joinPath({parentDir(bin), "lib", "systemd", std::string(manager), std::string(file)});
  if (::access(unit.c_str(), R_OK) != 0) return std::nullopt;
  return unit;
}

namespace {

// The first words of a user unit this program wrote.
constexpr std::string_view userUnitMark = "# Written by tavrel-wl install --user";

std::string currentUserName() { return userName(::geteuid()); }

}  // namespace

error installUserService(std::string& path) {
  const std::string& list = listName();
  path = userUnitPath(list);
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
  const std::optional<std::string> packaged =
      packagedUnit(program, "user", list.empty() ? "tavrel-wl.service" : "tavrel-wl@.service");
  const bool ownDir = std::getenv("TAVREL_WL_DIR") != nullptr && std::getenv("TAVREL_WL_DIR")[0] != '\0';

  // Not looked at here: the state save below fails with the reason when the
  // directory cannot be made.
  (void)makeDirs(dir, 0700);
  if (packaged && !ownDir) {
    // The package's unit; one this program wrote earlier would hide it, and
    // its link would keep the package's from being enabled.
    if (writtenByInstall(path, userUnitMark)) {
      (void)runProgram({"systemctl", "--user", "disable", serviceOf(list)}, nullptr);
      if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
    }
    path = *packaged;
  } else {
    if (error failed = makeDirs(parentDir(path), 0755)) return failed;
    // A named list's unit names the lists' parent: the program adds the name.
    const std::string named = list.empty() ? dir : parentDir(dir);
    if (error failed = replaceFile(path, userUnitText(program, named, list), 0644)) return failed;
  }
  if (error failed = switchRenewal(dataDirectory{dir}, true, true)) return failed;
  return startService({"--user"}, serviceOf(list));
}

error uninstallUserService(std::string& said) {
  const std::string& list = listName();
  const std::string path = userUnitPath(list);
  const bool managed = !systemctl({"--user", "disable", "--now", serviceOf(list)});
  std::vector<std::string> left;
  if (!managed) {
    // Without the user's manager, what enabled the unit is undone by hand:
    // the link that install --user made, to its own unit or the package's.
    const std::string link = joinPath({parentDir(path), "default.target.wants", serviceOf(list) + ".service"});
    struct stat info {};
    if (::lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && ::unlink(link.c_str()) != 0) {
      left.push_back(link + " (" + causeText(errno) + ")");
    }
  }
  if (writtenByInstall(path, userUnitMark) && ::unlink(path.c_str()) != 0) {
    left.push_back(path + " (" + causeText(errno) + ")");
  }
  if (managed) (void)systemctl({"--user", "daemon-reload"});
  if (!left.empty()) {
    std::string files;
    for (const std::string& file : left) files += (files.empty() ? "" : ", ") + file;
    return "não foi possível remover: " + files;
  }
  if (!managed && agentAlive(loadState(commandDataDirectory()), wallClockNanoseconds())) {
    return "o gerenciador de serviços do usuário não está acessível, e o agente segue rodando: a unidade foi "
           "desativada e volta só se for instalada de novo; pare-o numa sessão do usuário com: systemctl --user "
           "stop " + serviceOf(list);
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
  const std::string& list = listName();
  return ::access(systemUnitOf(list).c_str(), F_OK) == 0 &&
         ::readlink(("/run/systemd/units/invocation:" + serviceOf(list) + ".service").c_str(), target, sizeof target) > 0;
}

}  // namespace tavrel
