// The channels through which the program tells its user of a push or a
// lapse: the hook, the desktop, a monitor. Each telling is one bounded run, a
// short-lived child process of this program that does the work and hands its
// report back on its output, so that nothing a channel waits on can hold up
// the agent, and no library a channel loads stays in it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "error.h"
#include "files/agent_log.h"
#include "files/config.h"
#include "files/process.h"
#include "update/push_event.h"

namespace tavrel {

// Who is telling: the agent, or a command run by hand (connect, once).
enum class announcedBy { agent, command };

// One run of a channel under way.
class channelRun {
 public:
  // Starts body in a copy of this process, in a process group of its own; what
  // it writes on standard output is its report, and its return its exit status.
  // The run and its group are killed at limit from now.
  static error start(std::function<int()> body, std::chrono::milliseconds limit, channelRun& made);

  channelRun() = default;

  // Readable while the report comes in, and once the run has ended.
  int outputFd() const { return child_.outputFd(); }
  int exitFd() const { return child_.exitFd(); }
  // When it is killed; a poll must wake by then.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // Takes what is ready without waiting. True once the run has ended, or its
  // time ran out and it was killed.
  bool serve();
  // Kills it now, as at its deadline.
  void abandon();

  const std::string& report() const { return report_; }
  // How it ended: nothing for exit status 0.
  const error& end() const { return end_; }
  bool timedOut() const { return timedOut_; }

 private:
  childProcess child_;
  std::chrono::steady_clock::time_point deadline_{};
  std::string report_;
  error end_;
  bool timedOut_ = false;
  bool done_ = false;
};

// A channel: one row of the announcer's table.
class channel {
 public:
  virtual ~channel() = default;

  // Whether this channel hears of facts, with the configuration cfg, told by who.
  virtual bool wanted(const config& cfg, announcedBy who, const eventFacts& facts) const = 0;
  // Why this channel would refuse what the configuration asks of it (a hook
  // that may not run, a monitor that is no http URL); nothing when it will do.
  virtual error refusal(const config&) const { return {}; }
  // Starts the run that tells it; fails when it cannot even start (a hook
  // that is refused, no session bus).
  virtual error start(const config& cfg, const eventFacts& facts, channelRun& run) = 0;
  // Logs what an ended run did, or why the run could not start (run is then
  // null). A channel may keep in memory what it needs to tell only changes.
  virtual void told(const channelRun* run, const error& notStarted, logger& log) = 0;
};

}  // namespace tavrel
