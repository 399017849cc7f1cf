// The announcer: hands what became of the host's access to every channel of
// its table that wants it (the log's lines, systemd's status text, the hook,
// the desktop, a monitor). Whoever makes the announcement does not know who
// listens; a new channel is a new row.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>

#include "agent/channels/channel.h"
#include "files/agent_log.h"
#include "files/config.h"

namespace tavrel {

// The program's channels, in the order they are told: the log first.
std::vector<std::unique_ptr<channel>> standardChannels(announcedBy who);

// A channel's setting as check shows it: its name, the line's label and
// text, what it would refuse, and how far its peer can be reached.
struct channelSetting {
  std::string name, label, text;
  error refused;
  std::optional<reachReport> reached;
};

class announcer {
 public:
  explicit announcer(announcedBy who);
  explicit announcer(std::vector<std::unique_ptr<channel>> table);
  announcer(const announcer&) = delete;
  announcer& operator=(const announcer&) = delete;
  ~announcer();

  // Tells every channel that wants it: at once, or by a run of its own. A
  // channel runs one at a time: a few announcements wait their turn, the
  // oldest dropped first, which the log tells once per channel until its
  // queue empties.
  void announce(const announcement& what, const config& cfg, logger& log);

  // Hands the agent's decision after a tick, and its stop, to every channel
  // that shows a state, at the agent's reading of its clocks.
  void everyTick(const decision& now, const state& record, const config& cfg, logger& log, const instant& at);
  void stopping(const config& cfg, logger& log, const instant& at);

  // The files the channels keep for the user with cfg.
  std::vector<keptFile> keptFiles(const config& cfg) const;
  // The first lasting fault of a channel, in words for people; none while all work.
  error fault() const;

  // What the channels would refuse of cfg, as (name, text).
  std::vector<std::pair<std::string, std::string>> refusals(const config& cfg) const;
  // The setting of every channel that has one; with reach, how far each
  // channel's peer can be reached (a monitor), which may take a while.
  std::vector<channelSetting> settings(const config& cfg, bool reach = false) const;

  // The runs under way, for a poll: their descriptors, and how soon the poll
  // must wake at the latest; none when nothing runs.
  void addPollFds(std::vector<pollfd>& fds) const;
  std::optional<std::chrono::milliseconds> wakeWithin() const;
  bool busy() const;

  // Takes what the runs have handed over, logs those that ended and starts the
  // waiting ones. Never waits.
  void serve(logger& log);
  // Waits until every run has ended (the commands, before they exit). When
  // stopFd, a signalfd, becomes readable first, every run is ended (a hook's
  // whole tree with it) and the signal taken from it is returned; else 0.
  int finish(logger& log, int stopFd = -1);
  // Ends every run under way and forgets those waiting; nothing is logged.
  void abandon();

 private:
  struct waiting {
    announcement what;
    config cfg;
  };
  struct row {
    std::unique_ptr<channel> teller;
    std::optional<channelRun> run;
    std::deque<waiting> queue;
    bool droppedTold = false;  // the log said that an announcement was dropped, and none was run since
  };
  void startNext(row& r, logger& log);
  deadline due() const;

  std::vector<row> rows_;
};

}  // namespace tavrel
