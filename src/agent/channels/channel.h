// The channels through which the program tells its user what became of the
// host's access: the log, systemd's status text, the hook, the desktop, a
// monitor. Each renders the verdict it is handed and decides nothing for
// itself. A channel that needs time tells in one bounded run, a short-lived
// child process of this program that does the work and hands its report
// back on its output, so that nothing a channel waits on can hold up the
// agent, and no library a channel loads stays in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_clock.h"
#include "error.h"
#include "files/agent_log.h"
#include "files/config.h"
#include "files/process.h"
#include "update/push_cycle.h"
#include "update/verdict.h"

namespace tavrel {

// Who is telling: the agent, or a command run by hand (connect, once).
enum class announcedBy { agent, command };

// What the channels are told: the decision on what became of the access,
// and of a push, what it was.
struct announcement {
  enum class kind {
    push,       // a push this process made: its lines, and what it brought
    savedLate,  // a push of the agent's written down after its first save failed
    takenUp,    // a push that a command made and told, which the agent takes up as its own
    change      // the access changed otherwise: a lapse, a command's push, the configuration, the switch, the plan
  };
  kind what = kind::change;
  announcedBy who = announcedBy::agent;
  decision told;                        // everything the channels render; they decide nothing
  std::optional<cycleOutcome> outcome;  // of a push
  error notSaved;                       // a push whose record the state file could not take
  std::int64_t at = 0;                  // Unix seconds: when the push ended (taken up: when it was recorded)
  std::optional<std::int64_t> pushMilliseconds;  // how long the push took
};

// The one way an announcement is made: of a change, told by who; of a push,
// from its report.
announcement announcementOf(announcedBy who, const decision& told);
announcement announcementOf(announcedBy who, const cycleReport& push,
                            std::optional<std::int64_t> pushMilliseconds = std::nullopt);

// When the entries the decision calls lapsed lapsed (Unix seconds); 0 for none.
std::int64_t lapsedAt(const decision& told);

// One run of a channel under way.
// What a channel's child hands back on its standard output, in the codec a
// push child uses: one JSON object.
struct childReport {
  error failure;            // why its work was not done; none when it was
  std::int64_t id = 0;      // a notification's: its id on the bus
  bool notStarted = false;  // a hook's: it could not even be started
  bool timedOut = false;    // a hook's: its limit ended it
  std::string output;       // a hook's: the first bytes it wrote
};
// Writes report on standard output; the child's exit status.
int handBack(const childReport& report);
// The report in text; none when there is none (the child died first).
std::optional<childReport> reportIn(std::string_view text);

class channelRun {
 public:
  // Starts body in a copy of this process, in a process group of its own; what
  // it writes on standard output is its report, and its return its exit status.
  // It is asked to end at limit from now (SIGTERM), and killed grace later
  // (SIGKILL), so that a run that cleans up after itself (the hook's
  // supervisor) may do so. run receives it, as a channel's tell gives it back.
  static error start(std::function<int()> body, std::chrono::milliseconds limit, std::optional<channelRun>& run,
                     std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  // The same for a process started elsewhere, which this process may not be
  // able to signal: askToEnd asks it to end instead of SIGTERM.
  static channelRun adopt(childProcess child, std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                          std::function<void()> askToEnd);

  channelRun() = default;

  // Readable while the report comes in, and once the run has ended.
  int outputFd() const { return child_.outputFd(); }
  int exitFd() const { return child_.exitFd(); }
  // When it must be looked at next, at the latest.
  deadline due() const;

  // Takes what is ready without waiting. True once the run has ended, or its
  // time ran out and it was ended.
  bool serve();
  // Ends it now, as at its limit: asked first, killed after its grace.
  void abandon();

  const std::string& report() const { return report_; }
  // How it ended: nothing for exit status 0.
  const error& end() const { return end_; }
  bool timedOut() const { return timedOut_; }

 private:
  void stopNow();
  void askToEnd();

  childProcess child_;
  deadline limit_ = deadline::never();
  std::chrono::milliseconds grace_{0};
  std::function<void()> askToEnd_;  // none: SIGTERM
  std::optional<deadline> killAt_;  // asked to end: killed then
  std::string report_;
  error end_;
  bool timedOut_ = false;
  bool done_ = false;
};

// What check shows of how far a channel's peer can be reached: ok, or a
// fault for people to mend, in words.
struct reachReport {
  bool ok = true;
  std::string text;
};

// A file a channel keeps for the user, beside the agent's own.
struct keptFile {
  std::string path;
  // What its text begins with: only such a file is the channel's own, so
  // that uninstall never removes another program's file that a setting named
  // by mistake.
  std::string mark;
  // Why the agent could not write it now, found without writing (looked at
  // only when asked); none when it can.
  std::function<std::optional<std::string>()> unwritable;
};

// A channel: one row of the announcer's table.
class channel {
 public:
  virtual ~channel() = default;

  // Its name: the key of its line in check's JSON, and how refusals are told apart.
  virtual std::string_view name() const = 0;
  // What check shows of its setting in cfg, as (label, text); none for a
  // channel with nothing to set.
  virtual std::optional<std::pair<std::string, std::string>> setting(const config&) const { return std::nullopt; }
  // Why this channel would refuse what cfg asks of it (a hook that may not
  // run, a monitor that is no http URL); nothing when it will do.
  virtual error refusal(const config&) const { return {}; }
  // How far what it tells (a monitor, a metrics file's directory) can be
  // reached, found without telling it anything; none for a channel with
  // nothing to reach.
  virtual std::optional<reachReport> reach(const config&) const { return std::nullopt; }

  // Whether it has anything to tell of what, with cfg.
  virtual bool wanted(const announcement& what, const config& cfg) const = 0;
  // Tells it: at once, or by starting a run, given back in run. Fails when
  // the run cannot even start (a hook that is refused, no session bus).
  virtual error tell(const announcement& what, const config& cfg, logger& log, std::optional<channelRun>& run) = 0;
  // Logs what an ended run did, or why the run could not start (run is then
  // null). A channel may keep in memory what it needs to tell only changes.
  virtual void told(const channelRun* /*run*/, const error& /*notStarted*/, logger& /*log*/) {}

  // For a channel that shows a state rather than events: the agent's decision
  // after every tick, whether anything changed or not (what a metrics file
  // shows), and a last call when the agent stops, each at the agent's own
  // reading of its clocks. The others ignore both.
  virtual void everyTick(const decision& /*now*/, const state& /*record*/, const config& /*cfg*/, logger& /*log*/,
                         const instant& /*at*/) {}
  virtual void stopping(const config& /*cfg*/, logger& /*log*/, const instant& /*at*/) {}

  // The file the channel keeps for the user with cfg (a metrics file), none
  // for a channel that keeps none: the service's unit lets the agent write in
  // its directory, and uninstall removes it.
  virtual std::optional<keptFile> kept(const config&) const { return std::nullopt; }
  // A fault that lasts in what it keeps (a file it cannot write), in words
  // for people, with what mends it; none while it works. The agent keeps it
  // in the state file, and check shows it.
  virtual error fault() const { return {}; }
};

}  // namespace tavrel
