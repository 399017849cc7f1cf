// The user's hook: a program of theirs, named in config.ini, run on each
// event with what the verdict says in its environment.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/channels/channel.h"
#include "error.h"
#include "files/service_user.h"

namespace tavrel {

inline constexpr std::chrono::seconds hookTimeLimit{10};
// The lines of a hook's output that go to the log.
inline constexpr int hookOutputLines = 5;
// A hook asked to end (SIGTERM) is killed this long after, with all it started.
inline constexpr std::chrono::seconds hookEndGrace{1};

// The hook's whole environment: TAVREL_WL_EVENT, _IPV4, _IPV6 (each family's
// address while it gets through), _LIST, _EXPIRES_AT (the earliest expiry
// granted; for expirou, the lapse) and _ERROR (the failed families, or the
// configuration's fault), always set, empty where they do not apply, and PATH
// and HOME; nothing else, and never the token.
std::vector<std::string> hookEnvironment(const announcement& what, std::string_view path, std::string_view home);

// Why the hook at path would be refused, as "hook recusado: …" with the
// command that mends it; nothing when it may run: an absolute path to a
// regular file that the running user or root owns and that neither group nor
// others can change; as root, every directory and link on the way must be
// root's alone too.
error checkHook(const std::string& path);

// The hook as a channel, told of every event. Each run is a short-lived
// supervisor that runs the hook with no shell, as [path, event], from the file
// that was checked, with standard input on /dev/null, a clean signal mask and
// default dispositions, in a process group of its own. It ends the hook at
// limit, when it is asked to (SIGTERM, SIGINT, SIGHUP), and when the program
// that started it dies, and with it whatever the hook started (its group, and
// processes that left it, which the supervisor adopts): asked with SIGTERM
// first, killed hookEndGrace later. Its log lines: hook "EVENT": ok (INFO) or
// hook "EVENT": erro (…) (WARN), then up to hookOutputLines lines of its output.
std::unique_ptr<channel> hookChannel(std::chrono::milliseconds limit = hookTimeLimit);

// For a command that root runs, before it gives root up: a copy of it that
// stays root, with a /tmp and /var/tmp of its own, runs the one hook the
// command may tell, as user, with no new privileges and the unit's filter.
// The hook can then neither signal its supervisor nor keep anything it
// started alive past it. Fails, with nothing made, when no process could be.
error startHookHost(const serviceUser& user);

}  // namespace tavrel
