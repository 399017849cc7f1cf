/*
 * Gives each channel its own queue and at most one run at a time. Announcing queues the facts for
 * the channels that want them and starts a run where none is under way; serving takes in a run's
 * end, reports it and starts the next in line. A caller polls the descriptors handed out here, for
 * no longer than the given wait, and then serves; finish runs that same loop itself until nothing
 * is left.
 */
#include "agent/announcer.h"

#include <algorithm>
#include <cerrno>

#include "agent/desktop_notify.h"
#include "update/hook.h"
#include "update/monitor.h"

namespace tavrel {

namespace {

// Events come seldom; more than this many waiting means they pile up.
constexpr std::size_t maxWaiting = 4;
// Without a descriptor that tells of a run's end, a look this often.
constexpr std::chrono::milliseconds lookAgain{20};

}  // namespace

std::vector<std::unique_ptr<channel>> standardChannels(announcedBy who) {
  std::vector<std::unique_ptr<channel>> table;
  table.push_back(hookChannel());
  table.push_back(desktopChannel());
  table.push_back(monitorChannel(who));
  return table;
}

announcer::announcer(announcedBy who) : announcer(who, standardChannels(who)) {}

announcer::announcer(announcedBy who, std::vector<std::unique_ptr<channel>> table) : who_(who) {
  for (auto& teller : table) rows_.push_back(row{std::move(teller), std::nullopt, {}});
}

announcer::~announcer() { abandon(); }

void announcer::announce(const eventFacts& facts, const config& cfg, logger& log) {
  for (row& r : rows_) {
    if (!r.teller->wanted(cfg, who_, facts)) continue;
    if (r.queue.size() >= maxWaiting) r.queue.pop_front();
    // Held by value, so a waiting announcement runs with the configuration it was made under.
    r.queue.push_back({facts, cfg});
    startNext(r, log);
  }
}

std::vector<std::string> announcer::refusals(const config& cfg) const {
  std::vector<std::string> found;
  for (const row& r : rows_) {
    if (error refused = r.teller->refusal(cfg)) found.push_back(*refused);
  }
  return found;
}

void announcer::startNext(row& r, logger& log) {
  // A run that cannot start is reported with no run, and the loop tries the next, so one failure
  // does not hold up the queue.
  while (!r.run && !r.queue.empty()) {
    const waiting next = std::move(r.queue.front());
    r.queue.pop_front();
    channelRun run;
    if (error notStarted = r.teller->start(next.cfg, next.facts, run)) {
      r.teller->told(nullptr, notStarted, log);
      continue;
    }
    r.run.emplace(std::move(run));
  }
}

void announcer::addPollFds(std::vector<pollfd>& fds) const {
  for (const row& r : rows_) {
    if (!r.run) continue;
    fds.push_back({r.run->outputFd(), POLLIN, 0});
    fds.push_back({r.run->exitFd(), POLLIN, 0});
  }
}

std::optional<std::chrono::milliseconds> announcer::wakeWithin() const {
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> soonest;
  for (const row& r : rows_) {
    if (!r.run) continue;
    // Rounded up, so that 0.4 ms left gives a wait of 1 ms and not a poll that returns at once,
    // again and again; a limit already passed gives 0.
    auto within = std::max(std::chrono::ceil<std::chrono::milliseconds>(r.run->deadline() - now),
                           std::chrono::milliseconds(0));
    if (r.run->exitFd() < 0) within = std::min(within, lookAgain);
    soonest = soonest ? std::min(*soonest, within) : within;
  }
  return soonest;
}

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

void announcer::finish(logger& log) {
  while (busy()) {
    std::vector<pollfd> fds;
    addPollFds(fds);
    // busy() has just held, so wakeWithin() has a value to dereference. An interrupted poll goes
    // on to serve like one that timed out.
    if (::poll(fds.data(), fds.size(), static_cast<int>(wakeWithin()->count())) < 0 && errno != EINTR) {
      abandon();
      return;
    }
    serve(log);
  }
}

void announcer::abandon() {
  for (row& r : rows_) {
    if (r.run) r.run->abandon();
    r.run.reset();
    r.queue.clear();
  }
}

}  // namespace tavrel
