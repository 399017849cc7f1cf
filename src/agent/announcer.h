// The announcer: hands the facts of a push, or of a lapse, to every channel of
// its table that wants them (the hook, the desktop, a monitor). Whoever makes
// the event does not know who listens; a new channel is a new row.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <poll.h>
#include <vector>

#include "files/agent_log.h"
#include "files/config.h"
#include "update/channel.h"

namespace tavrel {

// The program's channels, in the order they are told.
std::vector<std::unique_ptr<channel>> standardChannels(announcedBy who);

class announcer {
 public:
  explicit announcer(announcedBy who);
  announcer(announcedBy who, std::vector<std::unique_ptr<channel>> table);
  announcer(const announcer&) = delete;
  announcer& operator=(const announcer&) = delete;
  ~announcer();

  // Starts a run in every channel that wants facts. A channel runs one at a
  // time: a few announcements wait their turn, the oldest dropped first.
  void announce(const eventFacts& facts, const config& cfg, logger& log);

  // What the channels would refuse of cfg, one text each.
  std::vector<std::string> refusals(const config& cfg) const;

  // The runs under way, for a poll: their descriptors, and how soon the poll
  // must wake at the latest (a run's time limit); none when nothing runs.
  void addPollFds(std::vector<pollfd>& fds) const;
  std::optional<std::chrono::milliseconds> wakeWithin() const;
  bool busy() const;

  // Takes what the runs have handed over, logs those that ended and starts the
  // waiting ones. Never waits.
  void serve(logger& log);
  // Waits until every run has ended (the commands, before they exit).
  void finish(logger& log);
  // Kills every run under way and forgets those waiting; nothing is logged.
  void abandon();

 private:
  struct waiting {
    eventFacts facts;
    config cfg;
  };
  struct row {
    std::unique_ptr<channel> teller;
    std::optional<channelRun> run;
    std::deque<waiting> queue;
  };
  void startNext(row& r, logger& log);

  announcedBy who_;
  std::vector<row> rows_;
};

}  // namespace tavrel
