/*
 * Gives each channel its own queue and at most one run at a time, and gathers from all channels
 * what they refuse, show, keep or suffer from. An announcement is queued for the channels that
 * want it and told in turn; a channel either deals with it at once or leaves a run behind, and
 * then the queue waits until serve sees that run end. Callers poll the runs' descriptors between
 * calls to serve, or let finish do both. Ticks and the stop go straight to the channels, past the
 * queues.
 */
#include "agent/channels/announcer.h"

#include <algorithm>
#include <sys/signalfd.h>
#include <unistd.h>

#include "agent/channels/desktop.h"
#include "agent/channels/hook.h"
#include "agent/channels/log_lines.h"
#include "agent/channels/metrics.h"
#include "agent/channels/monitor.h"
#include "agent/channels/systemd_status.h"

namespace tavrel {

namespace {

// Events come seldom; more than this many waiting means they pile up.
constexpr std::size_t maxWaiting = 4;

}  // namespace

std::vector<std::unique_ptr<channel>> standardChannels(announcedBy who) {
  std::vector<std::unique_ptr<channel>> table;
  table.push_back(logChannel());
  table.push_back(systemdStatusChannel());
  table.push_back(hookChannel());
  table.push_back(desktopChannel());
  table.push_back(monitorChannel(who));
  table.push_back(metricsChannel(who));
  return table;
}

announcer::announcer(announcedBy who) : announcer(standardChannels(who)) {}

announcer::announcer(std::vector<std::unique_ptr<channel>> table) {
  for (auto& teller : table) rows_.push_back(row{std::move(teller), std::nullopt, {}, false});
}

announcer::~announcer() { abandon(); }

void announcer::announce(const announcement& what, const config& cfg, logger& log) {
  for (row& r : rows_) {
    if (!r.teller->wanted(what, cfg)) continue;
    // With four waiting, the oldest goes and the new one takes the fourth place; the run under way
    // is not in the queue and does not count.
    if (r.queue.size() >= maxWaiting) {
      r.queue.pop_front();
      if (!r.droppedTold) {
        log.log("WARN", std::string(r.teller->name()) + ": anúncios demais em espera; o mais antigo não foi contado");
      }
      r.droppedTold = true;
    }
    // Held by value, so a waiting announcement is told with the configuration it was made under.
    r.queue.push_back({what, cfg});
    startNext(r, log);
  }
}

std::vector<std::pair<std::string, std::string>> announcer::refusals(const config& cfg) const {
  std::vector<std::pair<std::string, std::string>> found;
  for (const row& r : rows_) {
    if (error refused = r.teller->refusal(cfg)) found.emplace_back(r.teller->name(), *refused);
  }
  return found;
}

std::vector<channelSetting> announcer::settings(const config& cfg, bool reach) const {
  std::vector<channelSetting> found;
  for (const row& r : rows_) {
    if (auto shown = r.teller->setting(cfg)) {
      // The peer is tried only when reach is asked for, since that may take a while.
      found.push_back({std::string(r.teller->name()), shown->first, shown->second, r.teller->refusal(cfg),
                       reach ? r.teller->reach(cfg) : std::nullopt});
    }
  }
  return found;
}

void announcer::everyTick(const decision& now, const state& record, const config& cfg, logger& log,
                          const instant& at) {
  for (row& r : rows_) r.teller->everyTick(now, record, cfg, log, at);
}

void announcer::stopping(const config& cfg, logger& log, const instant& at) {
  for (row& r : rows_) r.teller->stopping(cfg, log, at);
}

std::vector<keptFile> announcer::keptFiles(const config& cfg) const {
  std::vector<keptFile> files;
  for (const row& r : rows_) {
    if (std::optional<keptFile> file = r.teller->kept(cfg)) files.push_back(std::move(*file));
  }
  return files;
}

error announcer::fault() const {
  for (const row& r : rows_) {
    // Table order decides which fault is shown when several channels have one.
    if (error found = r.teller->fault()) return found;
  }
  return {};
}

void announcer::startNext(row& r, logger& log) {
  // A channel that told at once leaves run empty, so the loop goes straight on to the next
  // announcement. One that failed is reported with no run and does not hold up the rest.
  while (!r.run && !r.queue.empty()) {
    const waiting next = std::move(r.queue.front());
    r.queue.pop_front();
    std::optional<channelRun> run;
    if (error notStarted = r.teller->tell(next.what, next.cfg, log, run)) {
      r.teller->told(nullptr, notStarted, log);
      continue;
    }
    r.run = std::move(run);
  }
  // Cleared only once the queue is empty: while it stays full, further drops add no line to the
  // log.
  if (r.queue.empty()) r.droppedTold = false;
}

void announcer::addPollFds(std::vector<pollfd>& fds) const {
  for (const row& r : rows_) {
    if (!r.run) continue;
    fds.push_back({r.run->outputFd(), POLLIN, 0});
    fds.push_back({r.run->exitFd(), POLLIN, 0});
  }
}

deadline announcer::due() const {
  deadline soonest = deadline::never();
  for (const row& r : rows_) {
    if (r.run) soonest = soonest.orSooner(r.run->due());
  }
  return soonest;
}

std::optional<std::chrono::milliseconds> announcer::wakeWithin() const { return due().left(); }

bool announcer::busy() const {
  return std::any_of(rows_.begin(), rows_.end(), [](const row& r) { return r.run.has_value(); });
}

void announcer::serve(logger& log) {
  for (row& r : rows_) {
    if (!r.run || !r.run->serve()) continue;
    // Told before the reset, since the channel is handed a pointer into the run.
    r.teller->told(&*r.run, {}, log);
    r.run.reset();
    startNext(r, log);
  }
}

int announcer::finish(logger& log, int stopFd) {
  while (busy()) {
    // The stop descriptor goes in first, so that fds[0] still means it after the runs' descriptors
    // are appended.
    std::vector<pollfd> fds = {{stopFd, POLLIN, 0}};
    addPollFds(fds);
    if (waitFor(fds, due())) {
      abandon();
      return 0;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo taken{};
      // The signal is read before the runs are ended. If the read falls short, they are ended all
      // the same and 0 is returned.
      const bool read = ::read(stopFd, &taken, sizeof taken) == sizeof taken;
      abandon();
      return read ? static_cast<int>(taken.ssi_signo) : 0;
    }
    serve(log);
  }
  return 0;
}

// Runs are ended one after another, and each may use up its grace: two runs with 2 s each can hold
// the caller, or the destructor, for about 4 s.
void announcer::abandon() {
  for (row& r : rows_) {
    if (r.run) r.run->abandon();
    r.run.reset();
    r.queue.clear();
  }
}

}  // namespace tavrel
