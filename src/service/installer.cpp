#include "service/installer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/channels/announcer.h"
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
// (config.ini, and a token file), what else it needs of the service, and the
// files its channels keep.
struct configuration {
  std::vector<std::string> files;
  serviceNeeds needs;
  std::vector<keptFile> kept;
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
  // What every channel keeps; a path no unit could name gets no room in it.
  for (keptFile& file : announcer(announcedBy::agent).keptFiles(cfg)) {
    if (hasControlCharacter(file.path)) continue;
    read.needs.writableDirs.push_back(parentDir(file.path));
    read.kept.push_back(std::move(file));
  }
  return read;
}

// Writes the list's drop-in; changed tells whether its text is new.
error writeDropIn(const configuration& read, std::vector<std::string>& said, bool& changed) {
  const std::string& list = read.needs.list;
  if (::mkdir(dropInDirOf(list).c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", dropInDirOf(list), errno);
  const std::string text = dropInText(read.defaultDataDir, read.needs);
  changed = unitFileText(dropInPathOf(list)) != text;
  if (error failed = replaceFile(dropInPathOf(list), text, 0644)) return failed;
  for (const keptFile& file : read.kept) {
    // Told as it is: a directory or a name the service cannot write is no room to write in.
    const std::optional<std::string> unwritable = file.unwritable();
    said.push_back(unwritable ? "aviso: " + *unwritable : "o serviço pode gravar " + file.path);
  }
  return {};
}

// A credential the list's configuration names must decrypt before anything
// is written: systemd refuses to start a service whose credential does not
// load, and a running one restarted with it would stop renewing.
error credentialLoads(const std::string& list) {
  config cfg;
  configFault fault = configFault::none;
  const error failed = loadConfigFrom(configPathOf(list), cfg, fault);
  if (!credentialName(cfg) || fault != configFault::tokenFile) return {};
  return *failed + "; nada foi instalado, e o serviço segue como estava";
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
  // A named list is what its file says: a name with no file is a mistyped one.
  if (!list.empty() && ::access(configPathOf(list).c_str(), F_OK) != 0) {
    return "a lista " + list + " não tem configuração: crie " + configPathOf(list) +
           " (a partir de /usr/share/doc/tavrel-wl/config.ini.example) e rode de novo: sudo " + commandFor("install");
  }
  if (error failed = credentialLoads(list)) return failed;
  if (error failed = handOverDataDir(dir, user)) return failed;
  const configuration read = systemConfiguration(list, dir);
  if (list.empty()) {
    if (error failed = replaceFile(std::string(unitPath), unitText(program, dir), 0644)) return failed;
  } else if (!packagedUnit(program, "system", "tavrel-wl@.service")) {
    if (error failed = replaceFile(std::string(templatePath), templateUnitText(program, false), 0644)) return failed;
  }
  bool changed = false;
  if (error failed = writeDropIn(read, said, changed)) return failed;
  // The directory is the service user's now: its state is written as that user.
  if (error failed = asServiceUser(user, [&dir] { return switchRenewal(dataDirectory{dir}, true, true); })) {
    return failed;
  }
  for (const std::string& file : read.files) shareAndSay(file, user, said);
  return startService({}, serviceOf(list));
}

namespace {

// Whether the unit at path is one this program wrote (its first line begins
// with mark), not the administrator's or the user's own; not through a link.
bool writtenByInstall(const std::string& path, std::string_view mark) {
  return unitFileText(path, O_NOFOLLOW).value_or("").rfind(mark, 0) == 0;
}

// The names of the lists whose entries in dir are named tavrel-wl@NAME
// followed by suffix, for which named(NAME) holds.
std::vector<std::string> instancesIn(const std::string& dir, std::string_view suffix,
                                     const std::function<bool(const std::string&)>& named) {
  std::vector<std::string> lists;
  constexpr std::string_view prefix = "tavrel-wl@";
  if (DIR* units = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(units)) {
      const std::string_view name = entry->d_name;
      if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
          name.substr(name.size() - suffix.size()) != suffix) {
        continue;
      }
      const std::string list(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
      if (!listNameFault(list) && named(list)) lists.push_back(list);
    }
    ::closedir(units);
  }
  return lists;
}

// The named lists whose system instance has a drop-in, in the order of their names.
std::vector<std::string> installedLists() {
  std::vector<std::string> lists = instancesIn(
      "/etc/systemd/system", ".service.d", [](const std::string& list) { return ::access(dropInPathOf(list).c_str(), F_OK) == 0; });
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
  std::vector<std::string> changedServices;
  for (const std::string& list : lists) {
    const std::string dir = installedDataDir(list);
    const configuration read = systemConfiguration(list, dir);
    bool changed = false;
    if (error failed = writeDropIn(read, said, changed)) return failed;
    refreshed.push_back(dropInPathOf(list));
    if (changed) changedServices.push_back(serviceOf(list));
    if (error failed = handOverDataDir(dir, user)) return failed;
    for (const std::string& path : read.files) shareAndSay(path, user, said);
  }
  if (error failed = systemctl({"daemon-reload"})) return failed;
  // A running agent keeps the sandbox it was started in: one whose drop-in
  // changed (a directory it may now write in) is started again on it.
  for (const std::string& service : changedServices) {
    if (error failed = systemctl({"try-restart", service})) return failed;
    if (runningService(service)) said.push_back("reiniciado com o drop-in novo: " + service);
  }
  return {};
}

namespace {

// Removes what the list's agent kept for the user (a metrics file, which
// would go on telling of an agent that is gone): the file the state records,
// and the one the configuration names, each only when it is a regular file
// of the writer's (the service user's in the system's scope), whose text
// begins as the channel's own does. It is removed as that writer, with no
// more right than the agent had. removed receives what went.
void removeKeptFiles(const std::string& list, const std::string& dir, std::vector<std::string>& removed) {
  std::vector<keptFile> files = systemScope() ? systemConfiguration(list, dir).kept : std::vector<keptFile>{};
  if (!systemScope()) {
    config cfg;
    (void)loadConfigFrom(configPathOf(list), cfg);
    files = announcer(announcedBy::agent).keptFiles(cfg);
  }
  const state record = loadState(dataDirectory{dir});
  if (!record.KeptFile.empty()) {
    // The mark of the channel that keeps such a file: the metrics file's own.
    config named;
    named.metrics = record.KeptFile;
    for (keptFile& file : announcer(announcedBy::agent).keptFiles(named)) files.push_back(std::move(file));
  }
  const std::optional<serviceUser> writer = systemScope() ? findServiceUser() : std::nullopt;
  if (systemScope() && !writer) return;
  const uid_t owner = writer ? writer->uid : ::geteuid();
  const auto removeAll = [&]() -> error {
    for (const keptFile& file : files) {
      fileDescriptor held;
      struct stat info {};
      std::string text(file.mark.size(), '\0');
      if (!openRegularFile(AT_FDCWD, file.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, held, file.path, &info) &&
          info.st_uid == owner && ::pread(held.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
          text == file.mark) {
        ::unlink(file.path.c_str());
      }
    }
    return {};
  };
  std::vector<std::string> there;
  for (const keptFile& file : files) {
    if (::access(file.path.c_str(), F_OK) == 0 && std::find(there.begin(), there.end(), file.path) == there.end()) {
      there.push_back(file.path);
    }
  }
  (void)(writer && runningAsRoot() ? asServiceUser(*writer, removeAll) : removeAll());
  for (const std::string& path : there) {
    if (::access(path.c_str(), F_OK) != 0) removed.push_back(path);
  }
}

}  // namespace

error uninstallSystemd(bool& wasInstalled, std::vector<std::string>& removed) {
  const std::string& list = listName();
  const std::string unit = list.empty() ? std::string(unitPath) : std::string();
  wasInstalled = (!unit.empty() && ::access(unit.c_str(), F_OK) == 0) || ::access(dropInPathOf(list).c_str(), F_OK) == 0;
  if (!wasInstalled) return {};
  const std::string dir = installedDataDir(list);
  // The files go even when systemctl fails (a service that is not loaded, a
  // systemd that is not running): they would start the agent again at boot.
  const error notDisabled = systemctl({"disable", "--now", serviceOf(list)});
  removeKeptFiles(list, dir, removed);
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

error uninstallUserService(std::vector<std::string>& said) {
  const std::string& list = listName();
  const std::string path = userUnitPath(list);
  const bool managed = !systemctl({"--user", "disable", "--now", serviceOf(list)});
  std::vector<std::string> removed;
  if (managed) removeKeptFiles(list, dataDir(), removed);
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
  said.push_back(managed ? "serviço systemd do usuário removido"
                          : "serviço systemd do usuário removido (o gerenciador não estava acessível: o vínculo que o "
                            "ativava foi removido direto)");
  for (const std::string& file : removed) said.push_back("removido: " + file);
  return {};
}

std::vector<std::string> installedListNames() {
  std::vector<std::string> lists = systemScope() ? installedLists() : std::vector<std::string>{};
  if (!systemScope()) {
    // A unit install --user wrote, or the package's template that it enabled.
    const std::string units = parentDir(userUnitPath());
    const auto any = [](const std::string&) { return true; };
    lists = instancesIn(units, ".service", any);
    for (std::string& list : instancesIn(joinPath({units, "default.target.wants"}), ".service", any)) {
      lists.push_back(std::move(list));
    }
  }
  std::sort(lists.begin(), lists.end());
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  return lists;
}

bool runningService(const std::string& service) {
  // What systemd keeps of every active unit, readable by anyone, without
  // asking it over the bus.
  char target[256];
  return ::readlink(("/run/systemd/units/invocation:" + service + ".service").c_str(), target, sizeof target) > 0;
}

bool systemServiceActive() {
  const std::string& list = listName();
  return ::access(systemUnitOf(list).c_str(), F_OK) == 0 && runningService(serviceOf(list));
}

}  // namespace tavrel
