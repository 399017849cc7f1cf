#include "files/sandbox.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/os.h"

namespace tavrel {
namespace {

// Runs body in a child confined as a request process; body's exit status.
int confinedChild(int (*body)()) {
  const pid_t child = ::fork();
  if (child == 0) {
    (void)confineForRequests();
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// 0 when what was tried failed with want, else a number that names the case.
int refusedWith(int want, bool done, int which) { return !done && errno == want ? 0 : which; }

TEST(Sandbox, ARequestProcessGetsWhatARequestNeedsAndNothingElse) {
  if (confinementOnOffer() == confinement{0, false, true}) GTEST_SKIP() << "this kernel has neither Landlock nor seccomp";
  // What a request needs: the certificates, a name looked up, an IP socket.
  EXPECT_EQ(confinedChild([] {
              const fileDescriptor bundle(::open("/etc/ssl/certs/ca-certificates.crt", O_RDONLY | O_CLOEXEC));
              if (!bundle) return 1;
              addrinfo* found = nullptr;
              if (::getaddrinfo("localhost", nullptr, nullptr, &found) != 0) return 2;
              ::freeaddrinfo(found);
              const fileDescriptor ip(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
              return ip ? 0 : 3;
            }),
            0);
  // What it must not do.
  EXPECT_EQ(confinedChild([] {
              const fileDescriptor packets(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
              return refusedWith(EAFNOSUPPORT, static_cast<bool>(packets), 1);
            }),
            0);
  EXPECT_EQ(confinedChild([] { return refusedWith(EPERM, ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0, 1); }), 0);
}

TEST(Sandbox, TellsWhatHolds) {
  EXPECT_EQ(describeConfinement({3, true, true}), "Landlock ABI 3 + seccomp");
  EXPECT_EQ(describeConfinement({0, true, true}), "seccomp (sem Landlock neste kernel)");
  EXPECT_EQ(describeConfinement({5, false, true}), "Landlock ABI 5 (sem seccomp neste kernel)");
  EXPECT_EQ(describeConfinement({0, false, false}), "nenhum (o kernel não oferece Landlock nem seccomp)");
}

}  // namespace
}  // namespace tavrel
