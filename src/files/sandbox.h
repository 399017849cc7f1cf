// The confinement of a process that speaks to a server and reads its answer
// (a push, a probe, a monitor's ping): whatever the answer makes of the TLS
// library, the HTTP client or the JSON reader, that process runs as nobody
// who matters, holds nothing it inherited, can read only what a request
// needs, write no file, run no program, signal or trace no other process and
// make no namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <linux/filter.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "error.h"
#include "files/json.h"

namespace tavrel {

// What a confinement achieved, layer by layer; a layer that could not be had
// says why, in words for people.
struct confinement {
  // The identity: who the process runs as, and whether anything of root's
  // or of the caller's is left (a capability in the effective, permitted,
  // inheritable or ambient set; a supplementary group beyond its own).
  bool identityKnown = false;  // false: the identity was not looked at (confine alone)
  std::int64_t uid = 0;
  std::string user;            // the user's name; empty when /etc/passwd has none
  bool capabilitiesLeft = false;
  bool groupsLeft = false;
  std::string identityMissing;  // why it could not be given up
  bool noNewPrivileges = false;
  std::int64_t landlockAbi = 0;  // the kernel's Landlock ABI in force; 0: none
  std::string landlockMissing;
  bool seccomp = false;  // the system-call filter is in force
  std::string seccompMissing;
  // Every descriptor it inherited closed, but the channel its result goes back on.
  bool descriptorsKnown = false;
  bool descriptorsClosed = false;

  bool operator==(const confinement&) const = default;
};

// One layer of a confinement as check shows it: its key in the JSON form,
// its label, whether it holds, and what holds or why it does not.
struct confinementLayer {
  std::string_view key;
  std::string_view label;
  bool holds = false;
  std::string text;
};
// The layers that were looked at, in the order check shows them: identity,
// Landlock, seccomp, descriptors.
std::vector<confinementLayer> confinementLayers(const confinement& held);

// The confinement as one JSON object, and its members for the reader, as a
// confined child hands it back.
void writeConfinement(jsonWriter& out, const confinement& held);
jsonFields confinementFields(confinement& held);

// The directories the dynamic linker searches on this host, as
// /etc/ld.so.conf and the files it includes name them (a resolver module
// may be loaded from any of them), besides the system's own.
std::vector<std::string> linkerDirectories();
// The directories and include patterns of one ld.so.conf text, in order.
struct linkerConf {
  std::vector<std::string> directories;
  std::vector<std::string> includes;  // glob patterns, relative ones taken from dir
};
linkerConf parseLinkerConf(std::string_view text, std::string_view dir);

// What a request needs to read: the resolver's files, the libraries (a
// resolver module may be loaded late, from any directory the dynamic linker
// searches), time zones and randomness. No certificate: the trust store is
// found before the process is confined, and its own files added.
std::vector<std::string> requestReadable();

// Closes every descriptor but the standard three, whatever this process
// inherited: a log, the agent's sockets and watches. True when none is left.
bool closeInheritedDescriptors();

// Confines this process and every thread and child it makes from now on, for
// good: no new privileges; Landlock, where the kernel has it, with read
// access to readable (each file, or everything under each directory), write
// access to writable, and no other access to any file, execution included;
// and the request filter (see requestFilterNames). A path that does not
// exist is left out. Never fails: what cannot be had is left out, and the
// result says what holds and why the rest does not. The identity is left as
// it is.
confinement confine(const std::vector<std::string>& readable, const std::vector<std::string>& writable = {});

// The same for a process that sends requests: it gives up root first, if it
// has it, for the service user where the system has one and else for nobody,
// with no supplementary group and no capability left in any set, the bounding
// one included; then confine(requestReadable() and certificates: the files
// of the trust store, where its links lead).
confinement confineForRequests(const std::vector<std::string>& certificates);

// The system calls the request filter refuses, by their names (a name this
// architecture lacks is passed over): exec, tracing and other processes'
// memory, io_uring, bpf, perf events, userfaultfd, keys, namespaces and
// mounts, modules, the clock, the host's names and identities, owners and
// device nodes, and file handles. Besides these it refuses: a clone that
// makes a namespace, and clone3 (ENOSYS, so that the C library falls back to
// clone, whose flags can be read); a signal to any process but this one;
// sockets of any family but Unix, IPv4, IPv6 and netlink, and netlink of any
// protocol but the routing one (the resolver asks the kernel for the host's
// addresses); and the ioctls that push input into a terminal.
std::vector<std::string_view> requestFilterNames();

// The request filter as libseccomp compiles it for this architecture: the
// classic BPF program the kernel is given, which checks the architecture of
// every call first. For the tests that read it where no filter can be
// loaded (under an emulator).
error requestFilterProgram(std::vector<sock_filter>& program);
// The confinement that the system service's unit gives its agent and hook,
// as far as a process can give it to itself: no new privileges, and the
// system calls the unit's filter refuses (everything outside
// @system-service, and @privileged and @resources) refused with EPERM.
// For a hook of the system's that a command run by hand starts; it loads
// what it needs when it is made, so that the function it returns may run
// right after a fork.
std::function<confinement()> serviceConfinement();

// What confine would achieve here, without confining anything.
confinement confinementOnOffer();

// "Landlock ABI 3 + seccomp", "seccomp (sem Landlock: o kernel não o oferece)", ...
std::string describeConfinement(const confinement& held);

// For tests: called in the confined process right after it was confined,
// once per confinement, so that a test can ask it to do what it must not.
void afterConfinementForTests(std::function<void()> probe);

}  // namespace tavrel
