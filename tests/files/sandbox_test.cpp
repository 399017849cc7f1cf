#include "files/sandbox.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <map>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "files/os.h"

namespace tavrel {
namespace {

// Runs body in a child after confining it with confineIt; body's exit status.
int childStatus(const std::function<void()>& confineIt, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();  // no terminal of the test's within reach
    confineIt();
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int confinedChild(const std::function<int()>& body) {
  return childStatus([] { (void)confineForRequests({}); }, body);
}

bool onOffer() {
  const confinement offered = confinementOnOffer();
  return offered.landlockAbi > 0 || offered.seccomp;
}

void* nothing(void*) { return nullptr; }

TEST(Sandbox, ARequestProcessStillDoesWhatARequestNeeds) {
  if (!onOffer()) GTEST_SKIP() << "this kernel has neither Landlock nor seccomp";
  EXPECT_EQ(confinedChild([] {
              addrinfo* found = nullptr;
              if (::getaddrinfo("localhost", nullptr, nullptr, &found) != 0) return 1;
              ::freeaddrinfo(found);
              for (const int family : {AF_INET, AF_INET6, AF_UNIX}) {
                if (!fileDescriptor(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))) return 2;
              }
              // The resolver asks the kernel for the host's addresses.
              if (!fileDescriptor(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE))) return 3;
              // A thread: clone3 refused as unknown, the C library falls back to clone.
              pthread_t thread;
              if (::pthread_create(&thread, nullptr, nothing, nullptr) != 0 || ::pthread_join(thread, nullptr) != 0) {
                return 4;
              }
              if (::kill(::getpid(), 0) != 0) return 5;
              return fileDescriptor(::open("/etc/hosts", O_RDONLY | O_CLOEXEC)) ? 0 : 6;
            }),
            0);
}

TEST(Sandbox, ARequestProcessReadsNoFileButWhatItNeeds) {
  if (confinementOnOffer().landlockAbi == 0) GTEST_SKIP() << "this kernel has no Landlock";
  EXPECT_EQ(confinedChild([] {
              // Certificates are not granted by default: the trust store's own files are.
              for (const char* path : {"/etc/passwd", "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/private"}) {
                if (fileDescriptor(::open(path, O_RDONLY | O_CLOEXEC))) return 1;
              }
              return fileDescriptor(::open("/tmp/tavrel-wl-confined", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) ? 2 : 0;
            }),
            0);
}

// A call refused by the request filter: its name, the errno it fails with,
// and the call, made with arguments that, without the filter, would fail
// otherwise or do no harm (the child runs as root in a session of its own).
struct deniedCall {
  int refusal;
  std::function<long()> call;
  bool kernelMayLack = false;  // a family that a kernel without its module refuses so too
};

std::map<std::string, deniedCall> deniedCalls() {
  static char none[] = "";
  static char* noArguments[] = {nullptr};
  const auto perm = [](std::function<long()> call) { return deniedCall{EPERM, std::move(call)}; };
  std::map<std::string, deniedCall> calls = {
      {"execve", perm([] { return ::syscall(SYS_execve, "/nonexistent-tavrel", noArguments, noArguments); })},
      {"execveat", perm([] { return ::syscall(SYS_execveat, -1, none, noArguments, noArguments, 0); })},
      {"ptrace", perm([] { return ::syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0); })},
      {"process_vm_readv", perm([] { return ::syscall(SYS_process_vm_readv, ::getpid(), nullptr, 0, nullptr, 0, 0); })},
      {"process_vm_writev", perm([] { return ::syscall(SYS_process_vm_writev, ::getpid(), nullptr, 0, nullptr, 0, 0); })},
      {"process_madvise", perm([] { return ::syscall(SYS_process_madvise, -1, nullptr, 0, 0, 0); })},
      {"kcmp", perm([] { return ::syscall(SYS_kcmp, ::getpid(), ::getpid(), 0, 0, 0); })},
      {"pidfd_getfd", perm([] { return ::syscall(SYS_pidfd_getfd, -1, 0, 0); })},
      {"pidfd_open", perm([] { return ::syscall(SYS_pidfd_open, ::getpid(), 0); })},
      {"pidfd_send_signal", perm([] { return ::syscall(SYS_pidfd_send_signal, -1, 0, nullptr, 0); })},
      {"tkill", perm([] { return ::syscall(SYS_tkill, ::gettid(), 0); })},
      {"io_uring_setup", perm([] { return ::syscall(SYS_io_uring_setup, 0, nullptr); })},
      {"io_uring_enter", perm([] { return ::syscall(SYS_io_uring_enter, -1, 0, 0, 0, nullptr, 0); })},
      {"io_uring_register", perm([] { return ::syscall(SYS_io_uring_register, -1, 0, nullptr, 0); })},
      {"bpf", perm([] { return ::syscall(SYS_bpf, -1, nullptr, 0); })},
      {"userfaultfd", perm([] { return ::syscall(SYS_userfaultfd, -1); })},
      {"perf_event_open", perm([] { return ::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); })},
      {"keyctl", perm([] { return ::syscall(SYS_keyctl, -1, 0, 0, 0, 0); })},
      {"add_key", perm([] { return ::syscall(SYS_add_key, nullptr, nullptr, nullptr, 0, 0); })},
      {"request_key", perm([] { return ::syscall(SYS_request_key, nullptr, nullptr, nullptr, 0); })},
      {"fanotify_init", perm([] { return ::syscall(SYS_fanotify_init, ~0U, 0); })},
      {"name_to_handle_at", perm([] { return ::syscall(SYS_name_to_handle_at, -1, none, nullptr, nullptr, 0); })},
      {"open_by_handle_at", perm([] { return ::syscall(SYS_open_by_handle_at, -1, nullptr, 0); })},
      {"unshare", perm([] { return ::syscall(SYS_unshare, CLONE_NEWUSER); })},
      {"setns", perm([] { return ::syscall(SYS_setns, -1, 0); })},
      {"mount", perm([] { return ::syscall(SYS_mount, nullptr, "/nonexistent-tavrel", nullptr, 0, nullptr); })},
      {"umount2", perm([] { return ::syscall(SYS_umount2, "/nonexistent-tavrel", 0); })},
      {"pivot_root", perm([] { return ::syscall(SYS_pivot_root, "/nonexistent-tavrel", "/nonexistent-tavrel"); })},
      {"chroot", perm([] { return ::syscall(SYS_chroot, "/nonexistent-tavrel"); })},
      {"fsopen", perm([] { return ::syscall(SYS_fsopen, "nonexistent-tavrel", 0); })},
      {"fsconfig", perm([] { return ::syscall(SYS_fsconfig, -1, 0, nullptr, nullptr, 0); })},
      {"fsmount", perm([] { return ::syscall(SYS_fsmount, -1, 0, 0); })},
      {"fspick", perm([] { return ::syscall(SYS_fspick, -1, none, 0); })},
      {"move_mount", perm([] { return ::syscall(SYS_move_mount, -1, none, -1, none, 0); })},
      {"open_tree", perm([] { return ::syscall(SYS_open_tree, -1, "/nonexistent-tavrel", 0); })},
      {"mount_setattr", perm([] { return ::syscall(SYS_mount_setattr, -1, none, 0, nullptr, 0); })},
      {"init_module", perm([] { return ::syscall(SYS_init_module, nullptr, 0, none); })},
      {"finit_module", perm([] { return ::syscall(SYS_finit_module, -1, none, 0); })},
      {"delete_module", perm([] { return ::syscall(SYS_delete_module, "nonexistent_tavrel", 0); })},
      {"kexec_load", perm([] { return ::syscall(SYS_kexec_load, 0, 0, nullptr, ~0UL); })},
      {"kexec_file_load", perm([] { return ::syscall(SYS_kexec_file_load, -1, -1, 0, nullptr, ~0UL); })},
      {"reboot", perm([] { return ::syscall(SYS_reboot, 0, 0, 0, nullptr); })},
      {"swapon", perm([] { return ::syscall(SYS_swapon, "/nonexistent-tavrel", 0); })},
      {"swapoff", perm([] { return ::syscall(SYS_swapoff, "/nonexistent-tavrel"); })},
      {"syslog", perm([] { return ::syscall(SYS_syslog, -1, nullptr, 0); })},
      {"acct", perm([] { return ::syscall(SYS_acct, "/nonexistent-tavrel/x"); })},
      {"quotactl", perm([] { return ::syscall(SYS_quotactl, 0, nullptr, 0, nullptr); })},
      {"quotactl_fd", perm([] { return ::syscall(SYS_quotactl_fd, -1, 0, 0, nullptr); })},
      {"vhangup", perm([] { return ::syscall(SYS_vhangup); })},
      {"sethostname", perm([] { return ::syscall(SYS_sethostname, nullptr, 1000); })},
      {"setdomainname", perm([] { return ::syscall(SYS_setdomainname, nullptr, 1000); })},
      {"settimeofday", perm([] { return ::syscall(SYS_settimeofday, nullptr, nullptr); })},
      {"clock_settime", perm([] { return ::syscall(SYS_clock_settime, -1, nullptr); })},
      {"clock_adjtime", perm([] { return ::syscall(SYS_clock_adjtime, -1, nullptr); })},
      {"setuid", perm([] { return ::syscall(SYS_setuid, -1); })},
      {"setgid", perm([] { return ::syscall(SYS_setgid, -1); })},
      {"setreuid", perm([] { return ::syscall(SYS_setreuid, -1, -1); })},
      {"setregid", perm([] { return ::syscall(SYS_setregid, -1, -1); })},
      {"setresuid", perm([] { return ::syscall(SYS_setresuid, -1, -1, -1); })},
      {"setresgid", perm([] { return ::syscall(SYS_setresgid, -1, -1, -1); })},
      {"setfsuid", perm([] { return ::syscall(SYS_setfsuid, -1); })},
      {"setfsgid", perm([] { return ::syscall(SYS_setfsgid, -1); })},
      {"setgroups", perm([] { return ::syscall(SYS_setgroups, 0, nullptr); })},
      {"capset", perm([] { return ::syscall(SYS_capset, nullptr, nullptr); })},
      {"fchown", perm([] { return ::syscall(SYS_fchown, -1, 0, 0); })},
      {"fchownat", perm([] { return ::syscall(SYS_fchownat, -1, none, 0, 0, 0); })},
      {"mknodat", perm([] { return ::syscall(SYS_mknodat, -1, none, 0, 0); })},
#ifdef SYS_umount
      {"umount", perm([] { return ::syscall(SYS_umount, "/nonexistent-tavrel"); })},
#endif
#ifdef SYS_adjtimex
      {"adjtimex", perm([] { return ::syscall(SYS_adjtimex, nullptr); })},
#endif
#ifdef SYS_lookup_dcookie
      {"lookup_dcookie", perm([] { return ::syscall(SYS_lookup_dcookie, 0, nullptr, 0); })},
#endif
#ifdef SYS_nfsservctl
      {"nfsservctl", perm([] { return ::syscall(SYS_nfsservctl, 0, nullptr, nullptr); })},
#endif
#ifdef SYS_uselib
      {"uselib", perm([] { return ::syscall(SYS_uselib, "/nonexistent-tavrel"); })},
#endif
#ifdef SYS__sysctl
      {"_sysctl", perm([] { return ::syscall(SYS__sysctl, nullptr); })},
#endif
#ifdef SYS_iopl
      {"iopl", perm([] { return ::syscall(SYS_iopl, 99); })},
#endif
#ifdef SYS_ioperm
      {"ioperm", perm([] { return ::syscall(SYS_ioperm, ~0UL, 1, 0); })},
#endif
#ifdef SYS_chown
      {"chown", perm([] { return ::syscall(SYS_chown, "/nonexistent-tavrel", 0, 0); })},
#endif
#ifdef SYS_lchown
      {"lchown", perm([] { return ::syscall(SYS_lchown, "/nonexistent-tavrel", 0, 0); })},
#endif
#ifdef SYS_mknod
      {"mknod", perm([] { return ::syscall(SYS_mknod, "/nonexistent-tavrel/x", S_IFIFO | 0600, 0); })},
#endif
  };
  // Only those that make a namespace.
  calls["clone"] = perm([] {
    const long made = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
    if (made == 0) ::_exit(0);  // the copy, had it been made
    return made;
  });
  calls["clone3"] = deniedCall{ENOSYS, [] { return ::syscall(SYS_clone3, nullptr, 0); }};
  // Signals to any process but this one.
  const auto toParent = [](int call) {
    return deniedCall{EPERM, [call] {
                        siginfo_t info{};
                        info.si_code = SI_QUEUE;
                        const pid_t parent = ::getppid();
                        switch (call) {
                          case 0: return ::syscall(SYS_kill, parent, 0);
                          case 1: return ::syscall(SYS_tgkill, parent, parent, 0);
                          case 2: return ::syscall(SYS_rt_sigqueueinfo, parent, 0, &info);
                          default: return ::syscall(SYS_rt_tgsigqueueinfo, parent, parent, 0, &info);
                        }
                      }};
  };
  calls["kill"] = toParent(0);
  calls["tgkill"] = toParent(1);
  calls["rt_sigqueueinfo"] = toParent(2);
  calls["rt_tgsigqueueinfo"] = toParent(3);
  // On a descriptor of /dev/null, never a terminal: unfiltered, root's would push the input.
  for (const auto& [name, request] : {std::pair{"ioctl TIOCSTI", TIOCSTI}, std::pair{"ioctl TIOCLINUX", TIOCLINUX}}) {
    calls[name] = perm([request = request] {
      const fileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
      return ::syscall(SYS_ioctl, null.get(), request, "x");
    });
  }
  // Sockets of the families a request has no use for (below netlink, and
  // above it), and netlink but for routing.
  const auto socketOf = [](int refusal, int family, int protocol, bool mayLack) {
    return deniedCall{refusal, [family, protocol] { return ::syscall(SYS_socket, family, SOCK_RAW, protocol); },
                      mayLack};
  };
  calls["socket AF_KEY"] = socketOf(EAFNOSUPPORT, AF_KEY, 2, true);
  calls["socket AF_PACKET"] = socketOf(EAFNOSUPPORT, AF_PACKET, 0, false);
  calls["socket NETLINK_AUDIT"] = socketOf(EPROTONOSUPPORT, AF_NETLINK, NETLINK_AUDIT, false);
  calls["socket NETLINK_KOBJECT_UEVENT"] = socketOf(EPROTONOSUPPORT, AF_NETLINK, NETLINK_KOBJECT_UEVENT, false);
  calls["socket NETLINK_NETFILTER"] = socketOf(EPROTONOSUPPORT, AF_NETLINK, NETLINK_NETFILTER, true);
  return calls;
}

// Every call the filter refuses is refused in a confined process; the same
// calls, made as root without the filter, are not refused so (each fails
// otherwise, or does nothing), so that what refuses them is the filter.
TEST(Sandbox, TheRequestFilterRefusesEachCallItNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a refusal must be the filter's, not the missing privilege's";
  if (!confinementOnOffer().seccomp) GTEST_SKIP() << "this kernel has no seccomp";
  const std::map<std::string, deniedCall> calls = deniedCalls();
  for (std::string_view name : requestFilterNames()) {
    // A call of another architecture's only resolves to a number below 0.
    if (::seccomp_syscall_resolve_name(std::string(name).c_str()) < 0) continue;
    EXPECT_TRUE(calls.count(std::string(name))) << name << " is refused, and no test says so";
  }
  for (const auto& [name, denied] : calls) {
    const auto refused = [&denied = denied] { return denied.call() == -1 && errno == denied.refusal ? 0 : 1; };
    EXPECT_EQ(childStatus([] { (void)confine({}); }, refused), 0) << name << " is not refused";
    if (!denied.kernelMayLack) {
      EXPECT_EQ(childStatus([] {}, refused), 1) << name << " fails so even without the filter";
    }
  }
}

// The request filter's program, run as the kernel runs it on one call: a
// classic BPF interpreter for what libseccomp emits. What it returns for the
// call (SECCOMP_RET_*).
std::uint32_t verdictOf(const std::vector<sock_filter>& program, int nr, std::uint32_t arch,
                        std::array<std::uint64_t, 6> args = {}) {
  seccomp_data data{};
  data.nr = nr;
  data.arch = arch;
  std::copy(args.begin(), args.end(), data.args);
  unsigned char bytes[sizeof data];
  std::memcpy(bytes, &data, sizeof data);
  std::uint32_t a = 0, x = 0, memory[BPF_MEMWORDS] = {};
  for (std::size_t at = 0; at < program.size(); ++at) {
    const sock_filter& op = program[at];
    const std::uint32_t operand = BPF_SRC(op.code) == BPF_X ? x : op.k;
    switch (BPF_CLASS(op.code)) {
      case BPF_LD:
        if (op.code == (BPF_LD | BPF_W | BPF_ABS) && op.k + 4 <= sizeof bytes) {
          std::memcpy(&a, bytes + op.k, 4);
        } else if (op.code == (BPF_LD | BPF_MEM) && op.k < BPF_MEMWORDS) {
          a = memory[op.k];
        } else if (op.code == (BPF_LD | BPF_IMM)) {
          a = op.k;
        } else {
          ADD_FAILURE() << "a load this reader does not know: " << op.code;
          return 0;
        }
        break;
      case BPF_LDX:
        x = BPF_MODE(op.code) == BPF_MEM && op.k < BPF_MEMWORDS ? memory[op.k] : op.k;
        break;
      case BPF_ST: memory[op.k % BPF_MEMWORDS] = a; break;
      case BPF_STX: memory[op.k % BPF_MEMWORDS] = x; break;
      case BPF_ALU:
        switch (BPF_OP(op.code)) {
          case BPF_AND: a &= operand; break;
          case BPF_OR: a |= operand; break;
          case BPF_ADD: a += operand; break;
          case BPF_SUB: a -= operand; break;
          case BPF_RSH: a >>= operand; break;
          case BPF_LSH: a <<= operand; break;
          default: ADD_FAILURE() << "an operation this reader does not know: " << op.code; return 0;
        }
        break;
      case BPF_JMP: {
        if (BPF_OP(op.code) == BPF_JA) {
          at += op.k;
          break;
        }
        bool taken = false;
        switch (BPF_OP(op.code)) {
          case BPF_JEQ: taken = a == operand; break;
          case BPF_JGT: taken = a > operand; break;
          case BPF_JGE: taken = a >= operand; break;
          case BPF_JSET: taken = (a & operand) != 0; break;
          default: ADD_FAILURE() << "a jump this reader does not know: " << op.code; return 0;
        }
        at += taken ? op.jt : op.jf;
        break;
      }
      case BPF_RET: return BPF_RVAL(op.code) == BPF_A ? a : op.k;
      case BPF_MISC: (BPF_MISCOP(op.code) == BPF_TAX ? x : a) = BPF_MISCOP(op.code) == BPF_TAX ? a : x; break;
      default: ADD_FAILURE() << "an instruction this reader does not know: " << op.code; return 0;
    }
  }
  ADD_FAILURE() << "the program ran out without a verdict";
  return 0;
}

int callNumber(const char* name) { return ::seccomp_syscall_resolve_name(name); }

// The request filter as this architecture's libseccomp makes it, read
// without loading it (as under an emulator, which loads no filter of the
// guest's): the same rules on every architecture, each refused call refused
// with its errno, what a request needs let through, and a call through
// another architecture's numbers killed.
TEST(Sandbox, TheRequestFilterHoldsItsRulesOnThisArchitecture) {
  std::vector<sock_filter> program;
  ASSERT_EQ(requestFilterProgram(program), std::nullopt);
  const std::uint32_t arch = ::seccomp_arch_native();
  const auto refused = [](int refusal) { return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(refusal); };
  const auto self = static_cast<std::uint64_t>(::getpid());
  int named = 0;
  for (std::string_view name : requestFilterNames()) {
    const int nr = callNumber(std::string(name).c_str());
    if (nr < 0) continue;  // another architecture's only
    ++named;
    EXPECT_EQ(verdictOf(program, nr, arch, {self, self, 0, 0, 0, 0}), refused(EPERM)) << name;
  }
  EXPECT_GE(named, 70);  // 70 on arm64, which has none of the older calls
  const struct {
    const char* what;
    const char* call;
    std::array<std::uint64_t, 6> args;
    std::uint32_t verdict;
  } cases[] = {
      {"read", "read", {0, 0, 64}, SECCOMP_RET_ALLOW},
      {"openat", "openat", {0, 0, O_RDONLY}, SECCOMP_RET_ALLOW},
      {"connect", "connect", {3, 0, 16}, SECCOMP_RET_ALLOW},
      {"a thread", "clone", {CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD}, SECCOMP_RET_ALLOW},
      {"a namespace", "clone", {CLONE_NEWUSER | SIGCHLD}, refused(EPERM)},
      {"a network namespace", "clone", {CLONE_NEWNET}, refused(EPERM)},
      {"clone3", "clone3", {}, refused(ENOSYS)},
      {"a signal to itself", "kill", {self, 0}, SECCOMP_RET_ALLOW},
      {"a signal to another", "kill", {self + 1, SIGKILL}, refused(EPERM)},
      {"a signal to its group", "kill", {0, SIGKILL}, refused(EPERM)},
      {"IPv4", "socket", {AF_INET, SOCK_STREAM}, SECCOMP_RET_ALLOW},
      {"IPv6", "socket", {AF_INET6, SOCK_STREAM}, SECCOMP_RET_ALLOW},
      {"Unix", "socket", {AF_UNIX, SOCK_DGRAM}, SECCOMP_RET_ALLOW},
      {"routing netlink", "socket", {AF_NETLINK, SOCK_RAW, NETLINK_ROUTE}, SECCOMP_RET_ALLOW},
      {"netfilter netlink", "socket", {AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER}, refused(EPROTONOSUPPORT)},
      {"a packet socket", "socket", {AF_PACKET, SOCK_RAW}, refused(EAFNOSUPPORT)},
      {"a Bluetooth socket", "socket", {AF_BLUETOOTH, SOCK_RAW}, refused(EAFNOSUPPORT)},
      {"input pushed into a terminal", "ioctl", {0, TIOCSTI}, refused(EPERM)},
      {"a terminal's size", "ioctl", {0, TIOCGWINSZ}, SECCOMP_RET_ALLOW},
  };
  for (const auto& c : cases) {
    const int nr = callNumber(c.call);
    ASSERT_GE(nr, 0) << c.call;
    EXPECT_EQ(verdictOf(program, nr, arch, c.args), c.verdict) << c.what;
  }
  // Another architecture's numbers: the call is killed.
  const std::uint32_t other = arch == SCMP_ARCH_X86_64 ? SCMP_ARCH_AARCH64 : SCMP_ARCH_X86_64;
  const std::uint32_t foreign = verdictOf(program, callNumber("read"), other) & SECCOMP_RET_ACTION_FULL;
  EXPECT_TRUE(foreign == SECCOMP_RET_KILL_THREAD || foreign == SECCOMP_RET_KILL_PROCESS) << foreign;
}

TEST(Sandbox, AChildThatWasRootGivesItUpForGood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(confinedChild([] {
              if (::getuid() == 0 || ::geteuid() == 0 || ::getgid() == 0) return 1;
              if (::getgroups(0, nullptr) != 0) return 2;
              for (int cap = 0; cap <= 40; ++cap) {
                if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) return 3;
              }
              return ::setuid(0) == 0 ? 4 : 0;
            }),
            0);
}

TEST(Sandbox, SaysWhatHoldsLayerByLayer) {
  confinement held;
  held.identityKnown = true;
  held.uid = 998;
  held.user = "tavrel-wl";
  held.landlockAbi = 3;
  held.seccomp = true;
  held.descriptorsKnown = held.descriptorsClosed = true;
  EXPECT_EQ(describeConfinement(held),
            "identidade: tavrel-wl (uid 998), sem capacidades nem grupos; Landlock: ABI 3; "
            "seccomp: filtro de chamadas em vigor; descritores: só o canal do resultado");
  // A missing layer says why, never that all holds.
  held.uid = 0;
  held.user = "root";
  held.landlockAbi = 0;
  held.landlockMissing = "recusado pelo filtro de chamadas do serviço (SystemCallFilter=)";
  held.seccomp = false;
  held.seccompMissing = "o kernel não oferece seccomp";
  const std::vector<confinementLayer> layers = confinementLayers(held);
  ASSERT_EQ(layers.size(), 4u);
  EXPECT_EQ(std::vector<bool>({layers[0].holds, layers[1].holds, layers[2].holds, layers[3].holds}),
            std::vector<bool>({false, false, false, true}));
  EXPECT_EQ(layers[0].text, "root (uid 0): root");
  EXPECT_EQ(layers[1].text, held.landlockMissing);
  EXPECT_EQ(layers[2].text, held.seccompMissing);
  // A confinement that did not look at the identity or the descriptors shows neither.
  EXPECT_EQ(confinementLayers(confinement{}).size(), 2u);
}

// A layer that is missing is told by its real cause: a filter of the
// service's that refuses Landlock is not a kernel without it.
TEST(Sandbox, AMissingLayerIsToldByItsCause) {
  for (const auto& [refusal, cause] :
       {std::pair{EPERM, "recusado pelo filtro de chamadas do serviço (SystemCallFilter=)"},
        std::pair{ENOSYS, "o kernel não oferece Landlock"},
        std::pair{EOPNOTSUPP, "o Landlock está desligado neste kernel (falta landlock em lsm=)"}}) {
    EXPECT_EQ(childStatus(
                  [refusal = refusal] {
                    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
                    ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(refusal)),
                                       SCMP_SYS(landlock_create_ruleset), 0);
                    if (::seccomp_load(filter) != 0) ::_exit(2);
                  },
                  [cause = std::string(cause)] {
                    const confinement offered = confinementOnOffer();
                    return offered.landlockAbi == 0 && offered.landlockMissing == cause ? 0 : 1;
                  }),
              0)
        << cause;
  }
}

TEST(Sandbox, ReadsTheDirectoriesTheDynamicLinkerSearches) {
  const linkerConf conf = parseLinkerConf(
      "# libc default configuration\n"
      "include /etc/ld.so.conf.d/*.conf\n"
      "include local/*.conf\n"
      "  /usr/local/lib  \n"
      "/opt/a:/opt/b,/opt/c /opt/d # and a comment\n"
      "hwcap 1 nosegneg\n"
      "relative/dir\n"
      "includes/are/no/include\n",
      "/etc");
  EXPECT_EQ(conf.includes, (std::vector<std::string>{"/etc/ld.so.conf.d/*.conf", "/etc/local/*.conf"}));
  EXPECT_EQ(conf.directories, (std::vector<std::string>{"/usr/local/lib", "/opt/a", "/opt/b", "/opt/c", "/opt/d"}));
}

}  // namespace
}  // namespace tavrel
