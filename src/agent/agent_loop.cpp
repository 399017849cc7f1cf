#include "agent/agent_loop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "agent/network_watch.h"
#include "agent/systemd_notify.h"
#include "files/local_time.h"
#include "files/state_file.h"
#include "update/push_cycle.h"
#include "version.h"

namespace tavrel {

namespace {

timespec toTimespec(nanoseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

// The boot clock: monotonic, and it goes on counting while the host sleeps, so
// a period counts the night a laptop spent suspended.
nanoseconds bootNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

// What the agent keeps between passes, in memory only.
struct agentMemory {
  std::optional<lastPush> last;
  int unansweredInARow = 0;

  std::string network;        // the fingerprint as last seen
  std::string pushedNetwork;  // the one the last push (or the start) covered
  nanoseconds networkSince{0};  // when network was first seen, on the boot clock
  nanoseconds settleFor{0};     // how long it must hold still before a push
  bool settleServed = false;    // the pass at the end of the settle has run

  std::minstd_rand random{std::random_device{}()};
  error skipped;  // why the last pass could not read the state file

  bool networkPending() const { return network != pushedNetwork; }
  bool networkSettled(nanoseconds now) const { return networkPending() && now - networkSince >= settleFor; }

  void seeNetwork(const std::string& fingerprint, nanoseconds now, const agentPacing& pacing) {
    if (fingerprint == network) return;
    network = fingerprint;
    networkSince = now;
    // Hosts that one event moved together do not all come back in the same second.
    settleFor = pacing.settle + std::chrono::duration_cast<nanoseconds>(
                                    pacing.settleSpread * std::uniform_real_distribution<double>(0, 1)(random));
    settleServed = false;
  }

  // The poll timeout: until a pending change has settled, else none.
  int waitForSettle(nanoseconds now) const {
    if (!networkPending() || settleServed) return -1;
    const nanoseconds left = networkSince + settleFor - now;
    if (left <= nanoseconds::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  double jitter() { return std::uniform_real_distribution<double>(0.8, 1.2)(random); }
};

// The entries a successful push granted that were still ahead when it ended.
void noteLeases(lastPush& last, const pushPair& pair, std::int64_t wallAtEnd) {
  for (const pushResult* record : {&pair.v4, &pair.v6}) {
    if (!record->OK || record->ExpiresAt <= wallAtEnd) continue;
    if (last.earliestExpiry == 0 || record->ExpiresAt < last.earliestExpiry) last.earliestExpiry = record->ExpiresAt;
    last.latestExpiry = std::max(last.latestExpiry, record->ExpiresAt);
  }
}

void push(logger& log, const config& cfg, const agentPacing& pacing, agentMemory& memory,
          const systemdNotifier& systemd) {
  lastPush done;
  done.startedAt = bootNow();
  memory.pushedNetwork = memory.network;
  pushPair pair;
  if (error failed = doPush(cfg.url, cfg.token, log, pushWhere::inChildProcess, &pair)) {
    log.log("WARN", "push falhou: " + *failed);
  }
  done.endedAt = bootNow();
  const std::int64_t wallAtEnd = unixNow();
  const std::string when = timeOfDayLocal(wallAtEnd);
  systemd.send(pair.v4.OK || pair.v6.OK ? "STATUS=último push OK às " + when
                                        : "STATUS=último push falhou às " + when);
  if (pair.v4.OK || pair.v6.OK) {
    done.end = pushEnd::succeeded;
    memory.unansweredInARow = 0;
    noteLeases(done, pair, wallAtEnd);
  } else if (pair.reply4.status == 0 && pair.reply6.status == 0) {
    done.end = pushEnd::unanswered;
    done.retryAfter = unansweredRetry(++memory.unansweredInARow, cfg.period, pacing, memory.jitter());
  } else {
    // The server is up and has decided: the longest wait any answer asked for.
    done.end = pushEnd::refused;
    memory.unansweredInARow = 0;
    for (const serverReply* reply : {&pair.reply4, &pair.reply6}) {
      if (reply->status == 0) continue;
      done.retryAfter = std::max(done.retryAfter, refusedRetry(reply->status, reply->retryAfter, cfg.period, pacing));
    }
  }
  memory.last = done;
}

// One pass: the heartbeat, and a push when the host is connected and the
// renewal schedule asks for one.
void servePass(logger& log, const agentPacing& pacing, agentMemory& memory, bool atTick,
               const systemdNotifier& systemd) {
  state record;
  bool read = false;
  const error notSaved = saveState(
      [&read](state& s) {
        s.AgentAlive = unixNow();
        read = true;
      },
      &record);
  // A heartbeat that only could not be written is not reported; a state file
  // that could not even be read (locked by another process, a directory root
  // must not write in) ends the pass, with one line for as long as it lasts.
  if (!read) {
    if (notSaved != memory.skipped) log.log("ERROR", "estado: " + *notSaved);
    memory.skipped = notSaved;
    return;
  }
  memory.skipped.reset();
  if (!record.Enabled) {
    // A disconnected host has nothing to renew for a network it left.
    memory.pushedNetwork = memory.network;
    return;
  }
  config cfg;
  if (error unusable = loadConfig(cfg, pacing.periodFloor)) {
    log.log("ERROR", "config: " + *unusable);
    return;
  }
  const nanoseconds now = bootNow();
  const renewalDecision decision =
      decideRenewal({now, unixNow(), atTick, cfg.period, memory.last, memory.networkSettled(now)}, pacing);
  if (!decision.push) return;
  if (!decision.reason.empty()) log.log("INFO", std::string(decision.reason));
  push(log, cfg, pacing, memory, systemd);
}

}  // namespace

error cancellation::manual(cancellation& made) {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return callError("eventfd");
  made = cancellation(fd);
  return {};
}

error cancellation::onStopSignals(cancellation& made) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The descriptor comes first: should it fail, the signals keep their default
  // effect and can still stop the process.
  const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (fd < 0) return callError("signalfd");
  made = cancellation(fd);
  // Blocked signals wait in the kernel until read; nothing reads them, so the
  // first one keeps the descriptor ready and later ones are merged into it.
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return callError("sigprocmask");
  return {};
}

void cancellation::trigger() const {
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

error runLoop(const cancellation& stop, logger& log, const agentPacing& pacing) {
  // The ticker runs on the boot clock too: the first tick after a resume comes
  // at once, not a whole tick of waking time later.
  const fileDescriptor timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC));
  if (!timer) return callError("timerfd_create");
  const itimerspec schedule{toTimespec(pacing.tick), toTimespec(pacing.tick)};
  if (::timerfd_settime(timer.get(), 0, &schedule, nullptr) != 0) return callError("timerfd_settime");

  agentMemory memory;
  networkWatch watch;
  error unwatched = networkWatch::open(watch);
  if (!unwatched) unwatched = networkFingerprint(memory.network);
  if (unwatched) watch = networkWatch();
  memory.pushedNetwork = memory.network;
  log.log("INFO", "agente iniciado v" + std::string(programVersion));
  if (unwatched) log.log("WARN", "rede: sem avisos de mudança (" + *unwatched + "); renovando só pelo relógio");
  const systemdNotifier systemd;
  systemd.send("READY=1\nSTATUS=aguardando o primeiro tique");

  for (;;) {
    pollfd ready[3] = {{stop.fd(), POLLIN, 0}, {timer.get(), POLLIN, 0}, {watch.fd(), POLLIN, 0}};
    if (::poll(ready, 3, memory.waitForSettle(bootNow())) < 0) {
      if (errno == EINTR) continue;
      return callError("poll");
    }
    if (ready[0].revents != 0) break;
    bool atTick = false;
    if (ready[1].revents != 0) {
      // One read takes every expiry since the last one: late ticks are not queued.
      std::uint64_t expiries = 0;
      if (::read(timer.get(), &expiries, sizeof expiries) == sizeof expiries) {
        atTick = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        return callError("read timerfd");
      }
    }
    if (ready[2].revents != 0 && watch.drain()) {
      std::string fingerprint;
      if (!networkFingerprint(fingerprint)) memory.seeNetwork(fingerprint, bootNow(), pacing);
    }
    // A settled change is served once at the end of its settle; until it is
    // pushed (the host may be waiting for its configuration), at ticks.
    const bool settleDue = memory.networkSettled(bootNow()) && !memory.settleServed;
    if (atTick) systemd.send("WATCHDOG=1");
    if (atTick || settleDue) {
      if (settleDue) memory.settleServed = true;
      servePass(log, pacing, memory, atTick, systemd);
    }
  }
  systemd.send("STOPPING=1");
  log.log("INFO", "agente encerrando");
  return {};
}

}  // namespace tavrel
