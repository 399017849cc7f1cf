#include "files/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/netlink.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "files/os.h"
#include "files/service_user.h"
#include "files/shared_library.h"
#include "files/text.h"

// Rights of later Landlock ABIs than the headers this is built with may know.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

#ifndef CLONE_NEWTIME
#define CLONE_NEWTIME 0x00000080
#endif

namespace tavrel {

namespace {

std::function<void()>& testProbe() {
  static std::function<void()> probe;
  return probe;
}

// --- Landlock -----------------------------------------------------------

// Every file-system right the kernel's ABI knows: each is refused unless a
// rule grants it.
std::uint64_t handledRights(int abi) {
  if (abi >= 5) return (1ULL << 16) - 1;
  if (abi >= 3) return (1ULL << 15) - 1;
  if (abi == 2) return (1ULL << 14) - 1;
  return (1ULL << 13) - 1;
}

// The rights that a rule on a file, not a directory, may carry.
constexpr std::uint64_t fileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                     LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                     LANDLOCK_ACCESS_FS_IOCTL_DEV;
constexpr std::uint64_t readRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t writeRights = readRights | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                      LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR;

// Whether a system-call filter is in force on this process already (the
// service's unit, a container's): a call it refuses fails with EPERM.
bool filteredAlready() {
  return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2;
}

// Why a Landlock call failed with errnum, in words for people.
std::string landlockRefusal(std::string_view call, int errnum) {
  switch (errnum) {
    case ENOSYS: return "o kernel não oferece Landlock";
    case EOPNOTSUPP: return "o Landlock está desligado neste kernel (falta landlock em lsm=)";
    case EPERM:
      if (filteredAlready()) return "recusado pelo filtro de chamadas do serviço (SystemCallFilter=)";
      break;
    default: break;
  }
  return std::string(call) + ": " + errnoText(errnum);
}

// The kernel's Landlock ABI; 0, with why, when it has none to offer.
int landlockAbi(std::string& why) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi > 0) return static_cast<int>(abi);
  why = landlockRefusal("landlock_create_ruleset", errno);
  return 0;
}

// Grants rights beneath path (or on it, for a file) in the ruleset; a path
// that is not there is passed over.
void grant(int ruleset, const std::string& path, std::uint64_t rights, std::uint64_t handled) {
  // Followed to what it names: a rule holds on the file itself, not on a link.
  const fileDescriptor held(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat info {};
  if (!held || ::fstat(held.get(), &info) != 0) return;
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = rights & handled & (S_ISDIR(info.st_mode) ? ~0ULL : fileRights);
  beneath.parent_fd = held.get();
  ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
}

// Confines the process's files; the ABI in force, or 0 with why not.
int restrictFiles(const std::vector<std::string>& readable, const std::vector<std::string>& writable,
                  std::string& why) {
  const int abi = landlockAbi(why);
  if (abi == 0) return 0;
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = handledRights(abi);
  const fileDescriptor ruleset(
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (!ruleset) {
    why = landlockRefusal("landlock_create_ruleset", errno);
    return 0;
  }
  for (const std::string& path : readable) grant(ruleset.get(), path, readRights, attributes.handled_access_fs);
  for (const std::string& path : writable) grant(ruleset.get(), path, writeRights, attributes.handled_access_fs);
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    why = landlockRefusal("landlock_restrict_self", errno);
    return 0;
  }
  return abi;
}

// --- seccomp, through libseccomp -------------------------------------------

struct seccompApi {
  decltype(&::seccomp_init) init;
  decltype(&::seccomp_release) release;
  decltype(&::seccomp_rule_add_array) ruleAdd;
  decltype(&::seccomp_syscall_resolve_name) resolveName;
  decltype(&::seccomp_load) load;
  decltype(&::seccomp_export_bpf) exportBpf;
};

error fillSeccomp(sharedLibrary& library, seccompApi& api) {
  library.resolve("seccomp_init", api.init);
  library.resolve("seccomp_release", api.release);
  library.resolve("seccomp_rule_add_array", api.ruleAdd);
  library.resolve("seccomp_syscall_resolve_name", api.resolveName);
  library.resolve("seccomp_load", api.load);
  library.resolve("seccomp_export_bpf", api.exportBpf);
  return library.missing();
}

// libseccomp, opened at its first use: only the processes that confine
// themselves load it.
error loadSeccomp(const seccompApi*& api) {
  static lazyLibrary<seccompApi> library("libseccomp.so.2", fillSeccomp);
  return library.load(api);
}

// One rule of a filter: the call by its name, the errno it fails with, and
// the conditions on its arguments that must all hold (none: always).
struct callRule {
  std::string_view name;
  int refusal = EPERM;
  std::vector<scmp_arg_cmp> when;
};

// The index of clone's flags among its arguments.
#if defined(__s390__) || defined(__s390x__)
constexpr unsigned cloneFlagsArgument = 1;
#else
constexpr unsigned cloneFlagsArgument = 0;
#endif

// What a process that reads a server's answer has no business doing.
constexpr std::string_view requestDeniedCalls[] = {
    // Other programs, other processes' memory and descriptors.
    "execve", "execveat", "ptrace", "process_vm_readv", "process_vm_writev", "process_madvise", "kcmp",
    "pidfd_getfd", "pidfd_open", "pidfd_send_signal", "tkill",
    // The kernel's larger surfaces.
    "io_uring_setup", "io_uring_enter", "io_uring_register", "bpf", "userfaultfd", "perf_event_open", "keyctl",
    "add_key", "request_key", "fanotify_init", "name_to_handle_at", "open_by_handle_at",
    // Namespaces and mounts.
    "unshare", "setns", "mount", "umount", "umount2", "pivot_root", "chroot", "fsopen", "fsconfig", "fsmount",
    "fspick", "move_mount", "open_tree", "mount_setattr",
    // The machine: modules, reboots, swap, the kernel's log, accounting, quotas.
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load", "reboot", "swapon", "swapoff",
    "syslog", "acct", "quotactl", "quotactl_fd", "lookup_dcookie", "nfsservctl", "uselib", "_sysctl", "iopl",
    "ioperm", "vhangup",
    // The host's names and clock.
    "sethostname", "setdomainname", "settimeofday", "clock_settime", "clock_settime64", "clock_adjtime",
    "clock_adjtime64", "adjtimex",
    // Identities, owners and device nodes.
    "setuid", "setuid32", "setgid", "setgid32", "setreuid", "setreuid32", "setregid", "setregid32", "setresuid",
    "setresuid32", "setresgid", "setresgid32", "setfsuid", "setfsuid32", "setfsgid", "setfsgid32", "setgroups",
    "setgroups32", "capset", "chown", "chown32", "fchown", "fchown32", "fchownat", "lchown", "lchown32", "mknod",
    "mknodat",
};

// The request filter: the calls above, and the calls it allows only in part.
std::vector<callRule> requestRules() {
  std::vector<callRule> rules;
  for (std::string_view name : requestDeniedCalls) rules.push_back({name, EPERM, {}});
  for (const int flag : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID,
                         CLONE_NEWNET, CLONE_NEWTIME}) {
    const auto bit = static_cast<std::uint64_t>(flag);
    rules.push_back({"clone", EPERM, {{cloneFlagsArgument, SCMP_CMP_MASKED_EQ, bit, bit}}});
  }
  // Its flags lie in memory a filter cannot read: the C library falls back to clone.
  rules.push_back({"clone3", ENOSYS, {}});
  // Signals: to this process alone (its threads included).
  const auto self = static_cast<std::uint64_t>(::getpid());
  for (std::string_view name : {"kill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"}) {
    rules.push_back({name, EPERM, {{0, SCMP_CMP_NE, self, 0}}});
  }
  // Sockets: Unix, IPv4, IPv6 and the kernel's routing messages alone.
  rules.push_back({"socket", EAFNOSUPPORT, {{0, SCMP_CMP_LT, AF_UNIX, 0}}});
  rules.push_back({"socket", EAFNOSUPPORT, {{0, SCMP_CMP_GT, AF_NETLINK, 0}}});
  for (int family = AF_UNIX + 1; family < AF_NETLINK; ++family) {
    if (family == AF_INET || family == AF_INET6) continue;
    rules.push_back({"socket", EAFNOSUPPORT, {{0, SCMP_CMP_EQ, static_cast<std::uint64_t>(family), 0}}});
  }
  rules.push_back({"socket", EPROTONOSUPPORT, {{0, SCMP_CMP_EQ, AF_NETLINK, 0}, {2, SCMP_CMP_NE, NETLINK_ROUTE, 0}}});
  // Input pushed into a terminal the process holds (a person's, when it shows what it waits for).
  for (const unsigned long request : {TIOCSTI, TIOCLINUX}) {
    rules.push_back({"ioctl", EPERM, {{1, SCMP_CMP_MASKED_EQ, 0xffffffffU, request}}});
  }
  return rules;
}

// What the system service's unit refuses its agent and hook: every call
// outside @system-service, and those of @privileged and @resources in it, as
// systemd 252 groups them (systemd-analyze syscall-filter), but the three of
// Landlock, which the unit allows. A call newer than this table is refused
// by the unit and let through here.
constexpr std::string_view serviceDeniedCalls[] = {
    "_sysctl", "acct", "adjtimex", "afs_syscall", "bpf", "capset", "chown", "chown32", "chroot", "clock_adjtime",
    "clock_adjtime64", "clock_settime", "clock_settime64", "create_module", "delete_module", "fanotify_init",
    "fanotify_mark", "fchown", "fchown32", "fchownat", "finit_module", "fsconfig", "fsmount", "fsopen", "fspick",
    "get_kernel_syms", "getpmsg", "init_module", "ioperm", "iopl", "ioprio_set", "kexec_file_load", "kexec_load",
    "lchown", "lchown32", "lookup_dcookie", "mbind", "memfd_secret", "migrate_pages", "mincore", "modify_ldt",
    "mount", "mount_setattr", "move_mount", "move_pages", "nfsservctl", "nice", "open_by_handle_at", "open_tree",
    "perf_event_open", "pidfd_getfd", "pivot_root", "pkey_alloc", "pkey_free", "pkey_mprotect", "process_mrelease",
    "ptrace", "putpmsg", "query_module", "quotactl", "quotactl_fd", "reboot", "sched_setaffinity", "sched_setattr",
    "sched_setparam", "sched_setscheduler", "seccomp", "security", "set_mempolicy", "set_mempolicy_home_node",
    "setdomainname", "setfsuid", "setfsuid32", "setgroups", "setgroups32", "sethostname", "setpriority",
    "setresuid", "setresuid32", "setreuid", "setreuid32", "setrlimit", "settimeofday", "setuid", "setuid32",
    "stime", "swapoff", "swapon", "sysfs", "syslog", "tuxcall", "umount", "umount2", "uselib", "ustat", "vhangup",
    "vserver",
};

std::vector<callRule> serviceRules() {
  std::vector<callRule> rules;
  for (std::string_view name : serviceDeniedCalls) rules.push_back({name, EPERM, {}});
  return rules;
}

// A filter that lets everything through but what rules refuse; a call
// through another architecture's numbers is killed. Null, with why,
// when it could not be made; a rule this architecture has no call for is
// passed over.
scmp_filter_ctx buildFilter(const seccompApi* api, const error& notLoaded, const std::vector<callRule>& rules,
                            std::string& why) {
  if (api == nullptr) {
    why = "a libseccomp não pôde ser carregada (" + notLoaded.value_or("") + ")";
    return nullptr;
  }
  scmp_filter_ctx filter = api->init(SCMP_ACT_ALLOW);
  if (filter == nullptr) {
    why = "a libseccomp não conhece esta arquitetura";
    return nullptr;
  }
  for (const callRule& rule : rules) {
    const int call = api->resolveName(std::string(rule.name).c_str());
    if (call < 0) continue;  // none here, or another architecture's only
    const int added = api->ruleAdd(filter, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(rule.refusal)), call,
                                   static_cast<unsigned>(rule.when.size()), rule.when.data());
    if (added != 0) {
      api->release(filter);
      why = "a libseccomp recusou a regra de " + std::string(rule.name) + ": " + errnoText(-added);
      return nullptr;
    }
  }
  return filter;
}

// Installs the filter of rules. False, with why, when it could not be installed.
bool filterSystemCalls(const seccompApi* api, const error& notLoaded, const std::vector<callRule>& rules,
                       std::string& why) {
  scmp_filter_ctx filter = buildFilter(api, notLoaded, rules, why);
  if (filter == nullptr) return false;
  const int loaded = api->load(filter);
  api->release(filter);
  if (loaded == 0) return true;
  why = -loaded == EINVAL && ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0 ? "o kernel não oferece seccomp"
                                                                      : "seccomp_load: " + errnoText(-loaded);
  return false;
}

bool filterSystemCalls(const std::vector<callRule>& rules, std::string& why) {
  const seccompApi* api = nullptr;
  const error notLoaded = loadSeccomp(api);
  return filterSystemCalls(api, notLoaded, rules, why);
}

// --- identity -----------------------------------------------------------

// The highest capability this kernel knows.
int lastCapability() {
  std::string text;
  const fileDescriptor file(::open("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC));
  if (file && !readAll(file.get(), text, "cap_last_cap", 64)) {
    const std::string trimmed(trimSpace(text));
    if (!trimmed.empty() && trimmed.find_first_not_of("0123456789") == std::string::npos) return std::stoi(trimmed);
  }
  return 63;
}

// What is left of this process's privileges.
void lookAtIdentity(confinement& held) {
  held.identityKnown = true;
  const uid_t uid = ::geteuid();
  held.uid = uid;
  held.user = userName(uid);
  if (held.user == std::to_string(uid)) held.user.clear();
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  bool any = ::syscall(SYS_capget, &header, data) != 0;
  for (const auto& half : data) any = any || half.effective != 0 || half.permitted != 0 || half.inheritable != 0;
  for (int cap = 0; cap <= lastCapability() && !any; ++cap) {
    any = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1;
  }
  held.capabilitiesLeft = any;
  // A group beyond its own (a user's, which it cannot give up unprivileged).
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  held.groupsLeft = std::any_of(groups.begin(), groups.begin() + std::max(count, 0),
                                [](gid_t group) { return group != ::getegid(); });
}

// Gives up root for good: the bounding set first (which needs a
// capability), then the groups, the group and the user. The capabilities go
// with root; what a caller that is not root was given is cleared too.
void giveUpRoot(confinement& held) {
  if (::geteuid() == 0) {
    std::optional<serviceUser> target = findServiceUser();
    if (!target) target = findUserNamed("nobody");
    if (!target) target = serviceUser{65534, 65534};
    for (int cap = 0; cap <= lastCapability(); ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(target->gid, target->gid, target->gid) != 0 ||
        ::setresuid(target->uid, target->uid, target->uid) != 0) {
      held.identityMissing = callError("setresuid");
    }
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  ::syscall(SYS_capset, &header, none);
}

std::string identityText(const confinement& held) {
  std::string text = (held.user.empty() ? "uid " : held.user + " (uid ") + std::to_string(held.uid) +
                     (held.user.empty() ? "" : ")");
  if (held.uid == 0) return text + ": root";
  text += held.capabilitiesLeft ? ", com capacidades" : ", sem capacidades";
  if (!held.groupsLeft) text += " nem grupos";
  return text;
}

}  // namespace

// --- what holds -----------------------------------------------------------

std::vector<confinementLayer> confinementLayers(const confinement& held) {
  std::vector<confinementLayer> layers;
  if (held.identityKnown) {
    const bool holds = held.uid != 0 && !held.capabilitiesLeft;
    std::string text = identityText(held);
    if (!holds && !held.identityMissing.empty()) text += " (" + held.identityMissing + ")";
    layers.push_back({"isolation_identity", "identidade", holds, text});
  }
  layers.push_back({"isolation_landlock", "Landlock", held.landlockAbi > 0,
                    held.landlockAbi > 0 ? "ABI " + std::to_string(held.landlockAbi)
                                         : held.landlockMissing.empty() ? "não aplicado" : held.landlockMissing});
  layers.push_back({"isolation_seccomp", "seccomp", held.seccomp,
                    held.seccomp ? "filtro de chamadas em vigor"
                                 : held.seccompMissing.empty() ? "não aplicado" : held.seccompMissing});
  if (held.descriptorsKnown) {
    layers.push_back({"isolation_descriptors", "descritores", held.descriptorsClosed,
                      held.descriptorsClosed ? "só o canal do resultado"
                                             : "herdados abertos (close_range falhou)"});
  }
  return layers;
}

std::string describeConfinement(const confinement& held) {
  std::string text;
  for (const confinementLayer& layer : confinementLayers(held)) {
    if (!text.empty()) text += "; ";
    text += std::string(layer.label) + (layer.holds ? ": " : ": não: ") + layer.text;
  }
  return text;
}

void writeConfinement(jsonWriter& out, const confinement& held) {
  out.beginObject();
  out.key("identity_known").boolean(held.identityKnown);
  out.key("uid").integer(held.uid);
  out.key("user").string(held.user);
  out.key("capabilities_left").boolean(held.capabilitiesLeft);
  out.key("groups_left").boolean(held.groupsLeft);
  out.key("identity_missing").string(held.identityMissing);
  out.key("no_new_privs").boolean(held.noNewPrivileges);
  out.key("landlock").integer(held.landlockAbi);
  out.key("landlock_missing").string(held.landlockMissing);
  out.key("seccomp").boolean(held.seccomp);
  out.key("seccomp_missing").string(held.seccompMissing);
  out.key("descriptors_known").boolean(held.descriptorsKnown);
  out.key("descriptors_closed").boolean(held.descriptorsClosed);
  out.endObject();
}

jsonFields confinementFields(confinement& held) {
  return {{"identity_known", &held.identityKnown},
          {"uid", &held.uid},
          {"user", &held.user},
          {"capabilities_left", &held.capabilitiesLeft},
          {"groups_left", &held.groupsLeft},
          {"identity_missing", &held.identityMissing},
          {"no_new_privs", &held.noNewPrivileges},
          {"landlock", &held.landlockAbi},
          {"landlock_missing", &held.landlockMissing},
          {"seccomp", &held.seccomp},
          {"seccomp_missing", &held.seccompMissing},
          {"descriptors_known", &held.descriptorsKnown},
          {"descriptors_closed", &held.descriptorsClosed}};
}

// --- what a request reads --------------------------------------------------

linkerConf parseLinkerConf(std::string_view text, std::string_view dir) {
  linkerConf conf;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    line = line.substr(0, std::min(line.find('#'), line.size()));
    const std::string trimmed(trimSpace(line));
    if (trimmed.empty()) continue;
    constexpr std::string_view include = "include";
    if (trimmed.rfind(include, 0) == 0 && trimmed.size() > include.size() &&
        isUnicodeSpace(static_cast<unsigned char>(trimmed[include.size()]))) {
      const std::string pattern(trimSpace(std::string_view(trimmed).substr(include.size())));
      conf.includes.push_back(pattern.front() == '/' ? pattern : std::string(dir) + "/" + pattern);
      continue;
    }
    // hwcap lines name no directory; the others may list several, split by blanks, commas or colons.
    if (trimmed.rfind("hwcap", 0) == 0) continue;
    std::string word;
    for (const char c : trimmed + " ") {
      if (c == ' ' || c == '\t' || c == ',' || c == ':') {
        if (!word.empty() && word.front() == '/') conf.directories.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
  }
  return conf;
}

namespace {

void readLinkerConf(const std::string& path, std::vector<std::string>& dirs, int depth) {
  const fileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  std::string text;
  if (depth > 8 || !file || readAll(file.get(), text, path, 1 << 20)) return;
  const linkerConf conf = parseLinkerConf(text, parentDir(path));
  dirs.insert(dirs.end(), conf.directories.begin(), conf.directories.end());
  for (const std::string& pattern : conf.includes) {
    glob_t found{};
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
      for (std::size_t i = 0; i < found.gl_pathc; ++i) readLinkerConf(found.gl_pathv[i], dirs, depth + 1);
    }
    ::globfree(&found);
  }
}

}  // namespace

std::vector<std::string> linkerDirectories() {
  std::vector<std::string> dirs = {"/lib", "/usr/lib", "/lib64", "/usr/lib64"};
  readLinkerConf("/etc/ld.so.conf", dirs, 0);
  return dirs;
}

std::vector<std::string> requestReadable() {
  std::vector<std::string> readable = {
      // The resolver's files.
      "/etc/resolv.conf", "/etc/hosts", "/etc/host.conf", "/etc/nsswitch.conf", "/etc/gai.conf", "/etc/services",
      // Where the dynamic linker looks a library up.
      "/etc/ld.so.cache",
      // Time zones, randomness, nothing, and the process's own files.
      "/etc/localtime", "/usr/share/zoneinfo", "/dev/urandom", "/dev/null", "/proc/self"};
  for (std::string& dir : linkerDirectories()) readable.push_back(std::move(dir));
  return readable;
}

bool closeInheritedDescriptors() {
  if (::close_range(3, ~0U, 0) == 0) return true;
  // A kernel before 5.9: one by one, as far as the limit goes.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) ::close(static_cast<int>(fd));
  return true;
}

confinement confine(const std::vector<std::string>& readable, const std::vector<std::string>& writable) {
  confinement held;
  held.noNewPrivileges = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  if (held.noNewPrivileges) {
    held.landlockAbi = restrictFiles(readable, writable, held.landlockMissing);
    held.seccomp = filterSystemCalls(requestRules(), held.seccompMissing);
  } else {
    held.landlockMissing = held.seccompMissing = "prctl(PR_SET_NO_NEW_PRIVS) falhou: " + errnoText(errno);
  }
  if (testProbe()) testProbe()();
  return held;
}

confinement confineForRequests(const std::vector<std::string>& certificates) {
  confinement given;
  giveUpRoot(given);
  // Looked at while the user's name can still be read.
  lookAtIdentity(given);
  std::vector<std::string> readable = requestReadable();
  readable.insert(readable.end(), certificates.begin(), certificates.end());
  confinement held = confine(readable);
  held.identityKnown = true;
  held.uid = given.uid;
  held.user = given.user;
  held.capabilitiesLeft = given.capabilitiesLeft;
  held.groupsLeft = given.groupsLeft;
  held.identityMissing = given.identityMissing;
  return held;
}

std::vector<std::string_view> requestFilterNames() {
  return std::vector<std::string_view>(std::begin(requestDeniedCalls), std::end(requestDeniedCalls));
}

error requestFilterProgram(std::vector<sock_filter>& program) {
  const seccompApi* api = nullptr;
  const error notLoaded = loadSeccomp(api);
  std::string why;
  scmp_filter_ctx filter = buildFilter(api, notLoaded, requestRules(), why);
  if (filter == nullptr) return why;
  const fileDescriptor memory(::memfd_create("tavrel-wl-filter", MFD_CLOEXEC));
  const int exported = memory ? api->exportBpf(filter, memory.get()) : -errno;
  api->release(filter);
  if (exported != 0) return "seccomp_export_bpf: " + errnoText(-exported);
  program.clear();
  sock_filter step{};
  for (off_t at = 0; ::pread(memory.get(), &step, sizeof step, at) == static_cast<ssize_t>(sizeof step);
       at += static_cast<off_t>(sizeof step)) {
    program.push_back(step);
  }
  return {};
}

std::function<confinement()> serviceConfinement() {
  const seccompApi* api = nullptr;
  const error notLoaded = loadSeccomp(api);
  return [api, notLoaded] {
    confinement held;
    held.noNewPrivileges = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    held.seccomp = held.noNewPrivileges && filterSystemCalls(api, notLoaded, serviceRules(), held.seccompMissing);
    return held;
  };
}

confinement confinementOnOffer() {
  confinement offered;
  offered.noNewPrivileges = true;
  offered.landlockAbi = landlockAbi(offered.landlockMissing);
  const seccompApi* api = nullptr;
  if (error notLoaded = loadSeccomp(api)) {
    offered.seccompMissing = "a libseccomp não pôde ser carregada (" + *notLoaded + ")";
  } else if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) {
    offered.seccompMissing = "o kernel não oferece seccomp";
  } else {
    offered.seccomp = true;
  }
  return offered;
}

void afterConfinementForTests(std::function<void()> probe) { testProbe() = std::move(probe); }

}  // namespace tavrel
