#include "files/sandbox.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "files/os.h"

// Rights of later Landlock ABIs than the headers this is built with may know.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace tavrel {

namespace {

std::function<void()>& testProbe() {
  static std::function<void()> probe;
  return probe;
}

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

int landlockAbi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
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

// Confines the process's files; the ABI in force, 0 when it could not be.
int restrictFiles(const std::vector<std::string>& readable, const std::vector<std::string>& writable) {
  const int abi = landlockAbi();
  if (abi == 0) return 0;
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = handledRights(abi);
  const fileDescriptor ruleset(
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (!ruleset) return 0;
  for (const std::string& path : readable) grant(ruleset.get(), path, readRights, attributes.handled_access_fs);
  for (const std::string& path : writable) grant(ruleset.get(), path, writeRights, attributes.handled_access_fs);
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return 0;
  return abi;
}

#if defined(__x86_64__)
constexpr std::uint32_t nativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t nativeArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t nativeArch = 0;  // no filter where its numbers are not known here
#endif

// A filter written out with labels, resolved once it is complete.
class filterProgram {
 public:
  enum label { native, allow, deny, socketCall, labels };

  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(std::uint32_t value) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, value)); }
  // To target when the value loaded equals value (with atLeast: is at least value).
  void jumpIf(std::uint32_t value, label target, bool atLeast = false) {
    jumps_.push_back({code_.size(), target});
    code_.push_back(BPF_JUMP(BPF_JMP | (atLeast ? BPF_JGE : BPF_JEQ) | BPF_K, value, 0, 0));
  }
  void mark(label here) { marks_[here] = code_.size(); }

  // The program; empty when a jump is too far for its 8 bits.
  std::vector<sock_filter> resolved() {
    for (const auto& [at, target] : jumps_) {
      const std::size_t offset = marks_[target] - at - 1;
      if (offset > 255) return {};
      code_[at].jt = static_cast<std::uint8_t>(offset);
    }
    return code_;
  }

 private:
  std::vector<sock_filter> code_;
  std::vector<std::pair<std::size_t, label>> jumps_;
  std::size_t marks_[labels] = {};
};

// What a process that reads a server's answer has no business doing.
constexpr long deniedCalls[] = {
    SYS_execve,          SYS_execveat,         SYS_ptrace,         SYS_process_vm_readv, SYS_process_vm_writev,
    SYS_io_uring_setup,  SYS_io_uring_enter,   SYS_io_uring_register, SYS_bpf,
};

// What the system service's unit refuses its agent and hook: every call
// outside @system-service, and those of @privileged and @resources in it, as
// systemd 252 groups them (systemd-analyze syscall-filter). A call newer than
// this table is refused by the unit and let through here.
constexpr long serviceDeniedCalls[] = {
#ifdef SYS__sysctl
    SYS__sysctl,
#endif
#ifdef SYS_acct
    SYS_acct,
#endif
#ifdef SYS_adjtimex
    SYS_adjtimex,
#endif
#ifdef SYS_afs_syscall
    SYS_afs_syscall,
#endif
#ifdef SYS_bpf
    SYS_bpf,
#endif
#ifdef SYS_capset
    SYS_capset,
#endif
#ifdef SYS_chown
    SYS_chown,
#endif
#ifdef SYS_chown32
    SYS_chown32,
#endif
#ifdef SYS_chroot
    SYS_chroot,
#endif
#ifdef SYS_clock_adjtime
    SYS_clock_adjtime,
#endif
#ifdef SYS_clock_adjtime64
    SYS_clock_adjtime64,
#endif
#ifdef SYS_clock_settime
    SYS_clock_settime,
#endif
#ifdef SYS_clock_settime64
    SYS_clock_settime64,
#endif
#ifdef SYS_create_module
    SYS_create_module,
#endif
#ifdef SYS_delete_module
    SYS_delete_module,
#endif
#ifdef SYS_fanotify_init
    SYS_fanotify_init,
#endif
#ifdef SYS_fanotify_mark
    SYS_fanotify_mark,
#endif
#ifdef SYS_fchown
    SYS_fchown,
#endif
#ifdef SYS_fchown32
    SYS_fchown32,
#endif
#ifdef SYS_fchownat
    SYS_fchownat,
#endif
#ifdef SYS_finit_module
    SYS_finit_module,
#endif
#ifdef SYS_fsconfig
    SYS_fsconfig,
#endif
#ifdef SYS_fsmount
    SYS_fsmount,
#endif
#ifdef SYS_fsopen
    SYS_fsopen,
#endif
#ifdef SYS_fspick
    SYS_fspick,
#endif
#ifdef SYS_get_kernel_syms
    SYS_get_kernel_syms,
#endif
#ifdef SYS_getpmsg
    SYS_getpmsg,
#endif
#ifdef SYS_init_module
    SYS_init_module,
#endif
#ifdef SYS_ioperm
    SYS_ioperm,
#endif
#ifdef SYS_iopl
    SYS_iopl,
#endif
#ifdef SYS_ioprio_set
    SYS_ioprio_set,
#endif
#ifdef SYS_kexec_file_load
    SYS_kexec_file_load,
#endif
#ifdef SYS_kexec_load
    SYS_kexec_load,
#endif
#ifdef SYS_landlock_add_rule
    SYS_landlock_add_rule,
#endif
#ifdef SYS_landlock_create_ruleset
    SYS_landlock_create_ruleset,
#endif
#ifdef SYS_landlock_restrict_self
    SYS_landlock_restrict_self,
#endif
#ifdef SYS_lchown
    SYS_lchown,
#endif
#ifdef SYS_lchown32
    SYS_lchown32,
#endif
#ifdef SYS_lookup_dcookie
    SYS_lookup_dcookie,
#endif
#ifdef SYS_mbind
    SYS_mbind,
#endif
#ifdef SYS_memfd_secret
    SYS_memfd_secret,
#endif
#ifdef SYS_migrate_pages
    SYS_migrate_pages,
#endif
#ifdef SYS_mincore
    SYS_mincore,
#endif
#ifdef SYS_modify_ldt
    SYS_modify_ldt,
#endif
#ifdef SYS_mount
    SYS_mount,
#endif
#ifdef SYS_mount_setattr
    SYS_mount_setattr,
#endif
#ifdef SYS_move_mount
    SYS_move_mount,
#endif
#ifdef SYS_move_pages
    SYS_move_pages,
#endif
#ifdef SYS_nfsservctl
    SYS_nfsservctl,
#endif
#ifdef SYS_nice
    SYS_nice,
#endif
#ifdef SYS_open_by_handle_at
    SYS_open_by_handle_at,
#endif
#ifdef SYS_open_tree
    SYS_open_tree,
#endif
#ifdef SYS_perf_event_open
    SYS_perf_event_open,
#endif
#ifdef SYS_pidfd_getfd
    SYS_pidfd_getfd,
#endif
#ifdef SYS_pivot_root
    SYS_pivot_root,
#endif
#ifdef SYS_pkey_alloc
    SYS_pkey_alloc,
#endif
#ifdef SYS_pkey_free
    SYS_pkey_free,
#endif
#ifdef SYS_pkey_mprotect
    SYS_pkey_mprotect,
#endif
#ifdef SYS_process_mrelease
    SYS_process_mrelease,
#endif
#ifdef SYS_ptrace
    SYS_ptrace,
#endif
#ifdef SYS_putpmsg
    SYS_putpmsg,
#endif
#ifdef SYS_query_module
    SYS_query_module,
#endif
#ifdef SYS_quotactl
    SYS_quotactl,
#endif
#ifdef SYS_quotactl_fd
    SYS_quotactl_fd,
#endif
#ifdef SYS_reboot
    SYS_reboot,
#endif
#ifdef SYS_sched_setaffinity
    SYS_sched_setaffinity,
#endif
#ifdef SYS_sched_setattr
    SYS_sched_setattr,
#endif
#ifdef SYS_sched_setparam
    SYS_sched_setparam,
#endif
#ifdef SYS_sched_setscheduler
    SYS_sched_setscheduler,
#endif
#ifdef SYS_seccomp
    SYS_seccomp,
#endif
#ifdef SYS_security
    SYS_security,
#endif
#ifdef SYS_set_mempolicy
    SYS_set_mempolicy,
#endif
#ifdef SYS_set_mempolicy_home_node
    SYS_set_mempolicy_home_node,
#endif
#ifdef SYS_setdomainname
    SYS_setdomainname,
#endif
#ifdef SYS_setfsuid
    SYS_setfsuid,
#endif
#ifdef SYS_setfsuid32
    SYS_setfsuid32,
#endif
#ifdef SYS_setgroups
    SYS_setgroups,
#endif
#ifdef SYS_setgroups32
    SYS_setgroups32,
#endif
#ifdef SYS_sethostname
    SYS_sethostname,
#endif
#ifdef SYS_setpriority
    SYS_setpriority,
#endif
#ifdef SYS_setresuid
    SYS_setresuid,
#endif
#ifdef SYS_setresuid32
    SYS_setresuid32,
#endif
#ifdef SYS_setreuid
    SYS_setreuid,
#endif
#ifdef SYS_setreuid32
    SYS_setreuid32,
#endif
#ifdef SYS_setrlimit
    SYS_setrlimit,
#endif
#ifdef SYS_settimeofday
    SYS_settimeofday,
#endif
#ifdef SYS_setuid
    SYS_setuid,
#endif
#ifdef SYS_setuid32
    SYS_setuid32,
#endif
#ifdef SYS_stime
    SYS_stime,
#endif
#ifdef SYS_swapoff
    SYS_swapoff,
#endif
#ifdef SYS_swapon
    SYS_swapon,
#endif
#ifdef SYS_sysfs
    SYS_sysfs,
#endif
#ifdef SYS_syslog
    SYS_syslog,
#endif
#ifdef SYS_tuxcall
    SYS_tuxcall,
#endif
#ifdef SYS_umount
    SYS_umount,
#endif
#ifdef SYS_umount2
    SYS_umount2,
#endif
#ifdef SYS_uselib
    SYS_uselib,
#endif
#ifdef SYS_ustat
    SYS_ustat,
#endif
#ifdef SYS_vhangup
    SYS_vhangup,
#endif
#ifdef SYS_vserver
    SYS_vserver,
#endif
};

// Installs a filter that refuses denied with EPERM; with sockets, also
// sockets of any family but IPv4, IPv6, netlink and Unix.
bool filterSystemCalls(const long* denied, std::size_t count, bool sockets) {
  if (nativeArch == 0) return false;
  filterProgram filter;
  using L = filterProgram;
  filter.load(offsetof(seccomp_data, arch));
  filter.jumpIf(nativeArch, L::native);
  // A call through another architecture's numbers is not the call it seems.
  filter.ret(SECCOMP_RET_KILL_PROCESS);
  filter.mark(L::native);
  filter.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  filter.jumpIf(0x40000000U, L::deny, true);  // the x32 numbers
#endif
  for (std::size_t i = 0; i < count; ++i) filter.jumpIf(static_cast<std::uint32_t>(denied[i]), L::deny);
  if (sockets) filter.jumpIf(SYS_socket, L::socketCall);
  filter.ret(SECCOMP_RET_ALLOW);
  filter.mark(L::socketCall);
  filter.load(offsetof(seccomp_data, args[0]));  // the family, in the low half on these little-endian machines
  for (const int family : {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK}) {
    filter.jumpIf(static_cast<std::uint32_t>(family), L::allow);
  }
  filter.ret(SECCOMP_RET_ERRNO | EAFNOSUPPORT);
  filter.mark(L::allow);
  filter.ret(SECCOMP_RET_ALLOW);
  filter.mark(L::deny);
  filter.ret(SECCOMP_RET_ERRNO | EPERM);
  std::vector<sock_filter> code = filter.resolved();
  if (code.empty()) return false;
  const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

}  // namespace

std::vector<std::string> requestReadable() {
  return {
      // The certificates, as libcurl and OpenSSL find them, and OpenSSL's configuration.
      "/etc/ssl", "/usr/lib/ssl", "/usr/share/ca-certificates", "/usr/local/share/ca-certificates",
      // The resolver's files.
      "/etc/resolv.conf", "/etc/hosts", "/etc/host.conf", "/etc/nsswitch.conf", "/etc/gai.conf", "/etc/services",
      // The libraries, a resolver module loaded late among them.
      "/etc/ld.so.cache", "/usr/lib", "/lib", "/usr/lib64", "/lib64",
      // Time zones, randomness, nothing, and the process's own files.
      "/etc/localtime", "/usr/share/zoneinfo", "/dev/urandom", "/dev/null", "/proc/self"};
}

confinement confine(const std::vector<std::string>& readable, const std::vector<std::string>& writable) {
  confinement held;
  held.noNewPrivileges = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  if (held.noNewPrivileges) {
    held.landlockAbi = restrictFiles(readable, writable);
    held.seccomp = filterSystemCalls(deniedCalls, std::size(deniedCalls), true);
  }
  if (testProbe()) testProbe()();
  return held;
}

confinement confineForRequests() { return confine(requestReadable()); }

confinement confineAsTheService() {
  confinement held;
  held.noNewPrivileges = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  held.seccomp =
      held.noNewPrivileges && filterSystemCalls(serviceDeniedCalls, std::size(serviceDeniedCalls), false);
  return held;
}

confinement confinementOnOffer() {
  // PR_GET_SECCOMP answers only where the kernel has seccomp.
  return {landlockAbi(), nativeArch != 0 && ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0, true};
}

std::string describeConfinement(const confinement& held) {
  const std::string landlock = "Landlock ABI " + std::to_string(held.landlockAbi);
  if (held.landlockAbi > 0 && held.seccomp) return landlock + " + seccomp";
  if (held.seccomp) return "seccomp (sem Landlock neste kernel)";
  if (held.landlockAbi > 0) return landlock + " (sem seccomp neste kernel)";
  return "nenhum (o kernel não oferece Landlock nem seccomp)";
}

void afterConfinementForTests(std::function<void()> probe) { testProbe() = std::move(probe); }

}  // namespace tavrel
