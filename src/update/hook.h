// The user's hook: a program of theirs, named in config.ini, run on each push
// event with what changed in its environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "files/agent_log.h"
#include "files/process.h"
#include "update/push_cycle.h"

namespace tavrel {

inline constexpr std::chrono::seconds hookTimeLimit{10};
// The lines of a hook's output that go to the log.
inline constexpr int hookOutputLines = 5;

// What a hook is told of an event, each as an environment variable.
struct eventFacts {
  pushEvent event = pushEvent::none;
  std::string ipv4, ipv6;  // the addresses the server saw; empty for a family that failed
  std::string list;        // the IPv4 record's list, else the IPv6 one's
  std::int64_t expiresAt = 0;  // the earliest expiry granted
  std::string error;       // for falhou and expirou: "v4=…; v6=…"
};

// The facts of the event a cycle brought.
eventFacts factsOfCycle(pushEvent event, const cycleOutcome& outcome);
// The facts of a lapse: when it came, and the failures since the last success.
eventFacts factsOfLapse(const state& record);

// The hook's whole environment: TAVREL_WL_EVENT, _IPV4, _IPV6, _LIST,
// _EXPIRES_AT and _ERROR, always set, empty where they do not apply, and PATH
// and HOME; nothing else, and never the token.
std::vector<std::string> hookEnvironment(const eventFacts& facts, std::string_view path, std::string_view home);

// One run of the hook. The program runs with no shell, as [path, event], with
// standard input on /dev/null, its output on a pipe of ours, a clean signal
// mask and default signal dispositions, in a process group of its own that is
// killed at the time limit, or when this object goes away.
class hookRun {
 public:
  // Checks the hook at path and starts it: an absolute path to a regular file
  // that the running user or root owns and that neither group nor others can
  // change; as root, every directory and link on the way is root's alone. The
  // file that was checked is the one run. Fails with the reason it was refused
  // or could not start.
  static error start(const std::string& path, const eventFacts& facts, std::chrono::milliseconds limit,
                     hookRun& made);

  int outputFd() const { return child_.outputFd(); }
  int exitFd() const { return child_.exitFd(); }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // Takes what is ready without waiting. True once the hook has ended, or its
  // time ran out and it was killed.
  bool serve();
  // The log lines of the run once served: the verdict, "hook EVENT: ok" (INFO)
  // or "hook EVENT: falhou (…)" (WARN), then its first output lines.
  std::vector<std::pair<std::string, std::string>> report() const;

 private:
  childProcess child_;
  std::string event_;
  std::string output_;
  std::chrono::milliseconds limit_{};
  std::chrono::steady_clock::time_point deadline_{};
  bool timedOut_ = false;
  bool done_ = false;
};

// Runs the hook for facts to its end, at most limit, and logs what it did or
// why it was refused. Nothing happens for no event or no hook.
void runHook(const std::string& path, const eventFacts& facts, std::chrono::milliseconds limit, logger& log);

}  // namespace tavrel
