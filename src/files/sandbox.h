// The confinement of a process that speaks to a server and reads its answer
// (a push, a probe, a monitor's ping): whatever the answer makes of the TLS
// library, the HTTP client or the JSON reader, that process can read only
// what a request needs, write no file, run no program and trace none.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavrel {

// What a confinement achieved; the kernel may lack a part of it.
struct confinement {
  int landlockAbi = 0;        // the kernel's Landlock ABI in force; 0: none
  bool seccomp = false;       // the system-call filter is in force
  bool noNewPrivileges = false;

  bool operator==(const confinement&) const = default;
};

// What a request needs to read: the certificates, the resolver's files and
// the libraries (a resolver module may be loaded late).
std::vector<std::string> requestReadable();

// Confines this process and every thread and child it makes from now on, for
// good: no new privileges; Landlock, where the kernel has it, with read
// access to readable (each file, or everything under each directory), write
// access to writable, and no other access to any file, execution included;
// a seccomp filter, where the kernel has one, that refuses exec, ptrace, the
// reading or writing of another process's memory, io_uring and bpf, and
// sockets of any family but IPv4, IPv6, netlink (the resolver asks the
// kernel for the host's addresses) and Unix. A path that does not exist is
// left out. Never fails: what cannot be had is left out, and the result says
// what holds.
confinement confine(const std::vector<std::string>& readable, const std::vector<std::string>& writable = {});

// The same for a process that sends requests: requestReadable(), nothing writable.
confinement confineForRequests();

// The confinement that the system service's unit gives its agent and hook,
// as far as a process can give it to itself: no new privileges, and the
// system calls the unit's filter refuses (everything outside
// @system-service, and @privileged and @resources) refused with EPERM.
// For a hook of the system's that a command run by hand starts.
confinement confineAsTheService();

// What confine would achieve here, without confining anything.
confinement confinementOnOffer();

// "Landlock ABI 3 + seccomp", "seccomp (sem Landlock neste kernel)", ...
std::string describeConfinement(const confinement& held);

// For tests: called in the confined process right after it was confined,
// once per confinement, so that a test can ask it to do what it must not.
void afterConfinementForTests(std::function<void()> probe);

}  // namespace tavrel
