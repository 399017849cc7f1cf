#include "agent/agent_loop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <poll.h>
#include <random>
#include <tuple>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "agent/desktop_notify.h"
#include "agent/network_watch.h"
#include "agent/systemd_notify.h"
#include "files/local_time.h"
#include "files/state_file.h"
#include "update/hook.h"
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

// The program this process runs, when its file has been replaced since it
// started (a package upgrade) and the new one is in place.
std::optional<std::string> replacedProgram() {
  char link[4096];
  const ssize_t length = ::readlink("/proc/self/exe", link, sizeof link - 1);
  if (length <= 0) return std::nullopt;
  std::string path(link, static_cast<std::size_t>(length));
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() <= deleted.size() || path.compare(path.size() - deleted.size(), deleted.size(), deleted) != 0) {
    return std::nullopt;
  }
  path.resize(path.size() - deleted.size());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return path;
}

// A push cycle under way in its child process.
struct pushUnderWay {
  std::unique_ptr<pushRequests> requests;
  nanoseconds startedAt{0};
  config cfg;
};

// The agent between its passes: what it remembers, in memory only, and what it
// has under way.
class agent {
 public:
  agent(logger& log, const dataDirectory& data, const agentPacing& pacing)
      : log_(log), data_(data), pacing_(pacing) {}

  void start(const std::string& initialNetwork, const error& unwatched) {
    network_ = pushedNetwork_ = initialNetwork;
    // The heartbeat comes first, so that status sees the agent as soon as it runs.
    state record;
    if (beat(&record)) connected_ = record.Enabled;
    log_.log("INFO", "agente iniciado v" + std::string(programVersion));
    if (unwatched) log_.log("WARN", "rede: sem avisos de mudança (" + *unwatched + "); renovando só pelo relógio");
    systemd_.send("READY=1\nSTATUS=" + statusLine());
    statusSent_ = currentStatus();
  }

  // Abandons whatever is under way and clears the heartbeat.
  void stop() {
    push_.reset();
    hook_.reset();
    waitingHooks_.clear();
    // A heartbeat that cannot be cleared ages out of status within 45 s.
    (void)saveState(data_, [](state& record) {
      record.AgentAlive = 0;
      record.NextPushAt = 0;
    });
    systemd_.send("STOPPING=1");
    log_.log("INFO", "agente encerrando");
  }

  // Ends what is under way before the program is run anew; the heartbeat stays.
  void handOver(const std::string& program) {
    push_.reset();
    hook_.reset();
    log_.log("INFO", "programa atualizado (" + program + "): reiniciando o agente");
  }

  void tick() {
    systemd_.send("WATCHDOG=1");
    pass(true);
  }

  // A network change that has settled and may push now, and whose pass has
  // not run yet. Until it is pushed (the host may be waiting for its
  // configuration), the ticks serve it.
  bool networkDue(nanoseconds now) const { return networkSettled(now) && !settleServed_; }

  void serveNetwork() {
    settleServed_ = true;
    pass(false);
  }

  void seeNetwork(const std::string& fingerprint) {
    if (fingerprint == network_) return;
    network_ = fingerprint;
    networkSince_ = bootNow();
    // Hosts that one event moved together do not all come back in the same second.
    settleFor_ = pacing_.settle + std::chrono::duration_cast<nanoseconds>(
                                      pacing_.settleSpread * std::uniform_real_distribution<double>(0, 1)(random_));
    settleServed_ = false;
  }

  int pushFd() const { return push_ ? push_->requests->fd() : -1; }
  int hookOutputFd() const { return hook_ ? hook_->outputFd() : -1; }
  int hookExitFd() const { return hook_ ? hook_->exitFd() : -1; }

  void servePush() {
    if (!push_) return;
    const std::optional<cycleOutcome> outcome = push_->requests->take();
    if (outcome) finishPush(*outcome);
  }

  void serveHook() {
    while (hook_ && hook_->serve()) {
      for (const auto& [level, message] : hook_->report()) log_.log(level, message);
      hook_.reset();
      startWaitingHook();
    }
  }

  // The poll timeout in milliseconds: until a network change is due, or a
  // hook's time runs out; -1 for none.
  int waitTimeout() const {
    const nanoseconds now = bootNow();
    std::optional<nanoseconds> until;
    if (networkPending() && !settleServed_) {
      until = networkPushDue(networkSince_ + settleFor_, lastNetworkPushStart_, pacing_) - now;
    }
    if (hook_) {
      // Without a descriptor that tells of its end, a look every few milliseconds.
      const nanoseconds left = hook_->exitFd() < 0 ? std::chrono::milliseconds(20)
                                                   : nanoseconds(hook_->deadline() - std::chrono::steady_clock::now());
      until = until ? std::min(*until, left) : left;
    }
    if (!until) return -1;
    if (*until <= nanoseconds::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*until).count());
  }

 private:
  bool networkPending() const { return network_ != pushedNetwork_; }
  bool networkSettled(nanoseconds now) const {
    return networkPending() && now >= networkPushDue(networkSince_ + settleFor_, lastNetworkPushStart_, pacing_);
  }

  // Writes the heartbeat, and the next planned push while connected. Returns
  // whether the record could be read; record then holds it.
  bool beat(state* record) {
    bool read = false;
    const std::int64_t nextPush = nextPushWall_;
    const error notSaved = saveState(
        data_,
        [&](state& s) {
          s.AgentAlive = unixNow();
          s.NextPushAt = s.Enabled ? nextPush : 0;
          read = true;
        },
        record);
    // A heartbeat that only could not be written is not reported; a state file
    // that could not even be read (locked by another process, a directory root
    // must not write in) ends the pass, with one line for as long as it lasts.
    if (!read) {
      if (notSaved != skipped_) log_.log("ERROR", "estado: " + *notSaved);
      skipped_ = notSaved;
      return false;
    }
    skipped_ = {};
    return true;
  }

  // One pass: the heartbeat, and a push when the host is connected and the
  // renewal schedule asks for one.
  void pass(bool atTick) {
    state record;
    if (!beat(&record)) return;
    connected_ = record.Enabled;
    if (!record.Enabled) {
      // A disconnected host has nothing to renew for a network it left.
      pushedNetwork_ = network_;
      configError_.reset();
      sendStatus();
      return;
    }
    // The push under way decides what comes next when it ends.
    if (push_) return;
    config cfg;
    if (error unusable = loadConfig(cfg, pacing_.periodFloor)) {
      reportConfigError(*unusable);
      sendStatus();
      return;
    }
    configError_.reset();
    const nanoseconds now = bootNow();
    const bool changed = last_ && (cfg.url != pushed_.url || cfg.token != pushed_.token);
    const bool settled = networkSettled(now);
    const renewalDecision decision =
        decideRenewal({now, unixNow(), atTick, cfg.period, last_, settled, changed}, pacing_);
    if (decision.push) {
      if (!decision.reason.empty()) log_.log("INFO", std::string(decision.reason));
      startPush(cfg, settled);
      return;
    }
    if (atTick) noticeLapse(record, cfg);
    sendStatus();
  }

  // A configuration error is logged when it appears or changes, then once in
  // a while for as long as it lasts; STATUS carries it meanwhile.
  void reportConfigError(const std::string& text) {
    const nanoseconds now = bootNow();
    if (text != configError_ || now - configErrorLoggedAt_ >= pacing_.configErrorRepeat) {
      log_.log("ERROR", "config: " + text);
      configErrorLoggedAt_ = now;
    }
    configError_ = text;
  }

  void startPush(const config& cfg, bool byNetwork) {
    const nanoseconds now = bootNow();
    pushedNetwork_ = network_;
    if (byNetwork) lastNetworkPushStart_ = now;
    pushed_ = {cfg.url, cfg.token};
    push_ = pushUnderWay{std::make_unique<pushRequests>(pushed_, pacing_.limits, pushWhere::inChildProcess), now, cfg};
    servePush();  // made in this process after all, when no child could be had
  }

  void finishPush(const cycleOutcome& outcome) {
    const pushUnderWay done = std::move(*push_);
    push_.reset();
    lastPush last;
    last.startedAt = done.startedAt;
    last.endedAt = bootNow();
    last.end = classifyPush(outcome);
    const std::int64_t wallAtEnd = unixNow();
    if (last.end == pushEnd::succeeded) {
      // The entries still ahead when the answer came: expiries already past drive nothing.
      const grant granted = grantOf(outcome.v4.record, outcome.v6.record, wallAtEnd);
      last.earliestExpiry = granted.earliest;
      last.latestExpiry = granted.latest;
    }
    unansweredInARow_ = last.end == pushEnd::unanswered ? unansweredInARow_ + 1 : 0;
    if (last.end != pushEnd::succeeded) {
      last.retryAfter = retryDelay(last.end, outcome, unansweredInARow_, done.cfg.period, pacing_, jitter());
    }
    last_ = last;
    lastPushWall_ = wallAtEnd;
    const nanoseconds nextPush = nextPlannedPush(last, done.cfg.period, pacing_, last.endedAt, wallAtEnd);
    nextPushWall_ = wallAtEnd + std::chrono::duration_cast<std::chrono::seconds>(nextPush - last.endedAt).count();

    // The planned push goes beside the records, for status.
    const std::int64_t planned = nextPushWall_;
    logCycle(outcome, log_);
    const cycleReport report = saveCycle(outcome, wallAtEnd, data_, [planned](state& record) {
      if (record.Enabled && record.AgentAlive != 0) record.NextPushAt = planned;
    });
    if (report.failed) log_.log("WARN", "push falhou: " + *report.failed);
    sendStatus();
    const bool afterFailure = report.before.V4.has_value() || report.before.V6.has_value();
    if (report.event != pushEvent::none) announce(factsOfCycle(report.event, outcome), done.cfg, afterFailure);
  }

  // Every entry the last success granted lapsed while the host was connected,
  // and no push since has renewed it: told once per lapse.
  void noticeLapse(const state& record, const config& cfg) {
    const std::int64_t now = unixNow();
    if (record.GrantedUntil == 0 || now < record.GrantedUntil || record.GrantedUntil <= record.ChangedAt) return;
    const std::int64_t lapsed = record.GrantedUntil;
    if (saveState(data_, [lapsed](state& s) {
          if (s.GrantedUntil == lapsed) s.GrantedUntil = 0;
        })) {
      return;  // told only once it is written down, so that a restart does not tell it again
    }
    log_.log("WARN", "acesso expirou às " + timeOfDayLocal(lapsed) + " sem renovação");
    announce(factsOfLapse(record), cfg, false);
  }

  // Tells the user of an event: their hook, and their desktop.
  void announce(const eventFacts& facts, const config& cfg, bool afterFailure) {
    if (cfg.notifications) notifyDesktopOf(facts, afterFailure);
    if (cfg.hook.empty()) return;
    // Events come seldom; a few wait their turn while a hook runs.
    if (waitingHooks_.size() >= 4) waitingHooks_.pop_front();
    waitingHooks_.emplace_back(cfg.hook, facts);
    if (!hook_) startWaitingHook();
  }

  // A desktop notification, from an agent in a user's session; root's system
  // service shows none. A desktop that cannot show one is told of once.
  void notifyDesktopOf(const eventFacts& facts, bool afterFailure) {
    if (::geteuid() == 0) return;
    const std::optional<desktopMessage> message = messageFor(facts, afterFailure);
    if (!message) return;
    const std::optional<std::string> bus = sessionBus();
    const error failed = bus ? notifyDesktop(*bus, *message) : error("sem barramento de sessão");
    if (failed && !desktopSilent_) log_.log("INFO", "notificações: não mostradas (" + *failed + ")");
    desktopSilent_ = failed.has_value();
  }

  void startWaitingHook() {
    while (!hook_ && !waitingHooks_.empty()) {
      const auto [path, facts] = waitingHooks_.front();
      waitingHooks_.pop_front();
      hookRun run;
      if (error no = hookRun::start(path, facts, pacing_.hookLimit, run)) {
        log_.log("WARN", *no);
        continue;
      }
      hook_.emplace(std::move(run));
    }
  }

  // What systemctl status shows of the agent.
  std::string statusLine() const {
    if (!connected_) return "desconectado";
    if (configError_) return "erro de configuração: " + *configError_;
    if (!last_) return "aguardando o primeiro push";
    const std::string when = timeOfDayLocal(lastPushWall_);
    const std::string next = timeOfDayLocal(nextPushWall_);
    if (last_->end == pushEnd::succeeded) return "último push OK às " + when + "; próxima renovação às " + next;
    return "último push falhou às " + when + "; nova tentativa às " + next;
  }

  // What the status line is made of: it is formatted, and sent, only when
  // that changes, not at every tick.
  using statusFacts = std::tuple<bool, std::optional<std::string>, std::optional<pushEnd>, std::int64_t, std::int64_t>;
  statusFacts currentStatus() const {
    return {connected_, configError_, last_ ? std::optional<pushEnd>(last_->end) : std::nullopt, lastPushWall_,
            nextPushWall_};
  }

  void sendStatus() {
    const statusFacts facts = currentStatus();
    if (facts == statusSent_) return;
    statusSent_ = facts;
    systemd_.send("STATUS=" + statusLine());
  }

  double jitter() { return std::uniform_real_distribution<double>(0.8, 1.2)(random_); }

  logger& log_;
  const dataDirectory& data_;
  const agentPacing& pacing_;
  const systemdNotifier systemd_;

  bool connected_ = false;
  std::optional<lastPush> last_;
  std::int64_t lastPushWall_ = 0;
  std::int64_t nextPushWall_ = 0;
  int unansweredInARow_ = 0;
  endpoint pushed_;  // the server and token of the last push

  std::string network_;        // the fingerprint as last seen
  std::string pushedNetwork_;  // the one the last push (or the start) covered
  nanoseconds networkSince_{0};  // when network was first seen, on the boot clock
  nanoseconds settleFor_{0};     // how long it must hold still before a push
  bool settleServed_ = false;    // the pass at the end of the settle has run
  std::optional<nanoseconds> lastNetworkPushStart_;

  std::optional<pushUnderWay> push_;
  std::optional<hookRun> hook_;
  std::deque<std::pair<std::string, eventFacts>> waitingHooks_;

  std::minstd_rand random_{std::random_device{}()};
  error skipped_;  // why the last pass could not read the state file
  std::optional<std::string> configError_;
  nanoseconds configErrorLoggedAt_{0};
  statusFacts statusSent_;  // what the STATUS last sent was made of
  bool desktopSilent_ = false;  // the last desktop notification could not be shown
};

}  // namespace

error cancellation::manual(cancellation& made) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return callError("eventfd");
  made = cancellation(fd, false);
  return {};
}

error cancellation::onSignals(cancellation& made) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&signals, signal);
  // The descriptor comes first: should it fail, the signals keep their default
  // effect and can still stop the process.
  const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return callError("signalfd");
  made = cancellation(fd, true);
  // Blocked signals wait in the kernel until read.
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return callError("sigprocmask");
  for (int signal : {SIGUSR1, SIGUSR2, SIGALRM}) ::signal(signal, SIG_IGN);
  return {};
}

void cancellation::trigger() const {
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

cancellation::request cancellation::take() {
  if (stopped_) return request::stop;
  request asked = request::none;
  if (!signals_) {
    std::uint64_t count = 0;
    if (::read(fd_.get(), &count, sizeof count) == sizeof count) asked = request::stop;
  } else {
    signalfd_siginfo info{};
    while (::read(fd_.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGHUP) {
        if (asked == request::none) asked = request::reopenLog;
      } else {
        asked = request::stop;
      }
    }
  }
  stopped_ = asked == request::stop;
  return asked;
}

error runLoop(cancellation& stop, logger& log, const dataDirectory& data, const agentPacing& pacing,
              std::string& replacedBy) {
  replacedBy.clear();
  // The ticker runs on the boot clock too: the first tick after a resume comes
  // at once, not a whole tick of waking time later.
  const fileDescriptor timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer) return callError("timerfd_create");
  const itimerspec schedule{toTimespec(pacing.tick), toTimespec(pacing.tick)};
  if (::timerfd_settime(timer.get(), 0, &schedule, nullptr) != 0) return callError("timerfd_settime");

  networkWatch watch;
  std::string network;
  error unwatched = networkWatch::open(watch);
  if (!unwatched) unwatched = networkFingerprint(network);
  if (unwatched) watch = networkWatch();
  agent agent(log, data, pacing);
  agent.start(network, unwatched);

  for (;;) {
    pollfd ready[6] = {{stop.fd(), POLLIN, 0},        {timer.get(), POLLIN, 0},         {watch.fd(), POLLIN, 0},
                       {agent.pushFd(), POLLIN, 0},   {agent.hookOutputFd(), POLLIN, 0}, {agent.hookExitFd(), POLLIN, 0}};
    if (::poll(ready, 6, agent.waitTimeout()) < 0) {
      if (errno == EINTR) continue;
      return callError("poll");
    }
    if (ready[0].revents != 0) {
      const cancellation::request asked = stop.take();
      if (asked == cancellation::request::stop) break;
      if (asked == cancellation::request::reopenLog) {
        log.reopen();
        log.log("INFO", "sinal HUP: log reaberto");
      }
    }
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
      if (!networkFingerprint(fingerprint)) agent.seeNetwork(fingerprint);
    }
    if (ready[3].revents != 0) agent.servePush();
    agent.serveHook();
    if (atTick) {
      if (std::optional<std::string> program = replacedProgram()) {
        agent.handOver(*program);
        replacedBy = *program;
        return {};
      }
      agent.tick();
    } else if (agent.networkDue(bootNow())) {
      agent.serveNetwork();
    }
  }
  agent.stop();
  return {};
}

}  // namespace tavrel
