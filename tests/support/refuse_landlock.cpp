// Runs a program under a system-call filter that refuses Landlock with EPERM,
// as a service's SystemCallFilter= without the Landlock calls does:
// refuse_landlock PROGRAM [ARGUMENTS...].
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: refuse_landlock PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  for (const int call : {SCMP_SYS(landlock_create_ruleset), SCMP_SYS(landlock_add_rule), SCMP_SYS(landlock_restrict_self)}) {
    if (filter == nullptr || seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) != 0) return 3;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(filter) != 0) return 3;
  execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
