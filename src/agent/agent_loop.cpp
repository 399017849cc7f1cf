#include "agent/agent_loop.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <random>

#include "agent/agent_push.h"
#include "agent/agent_status.h"
#include "agent/announcer.h"
#include "agent/network_settle.h"
#include "agent/network_watch.h"
#include "agent/program_file.h"
#include "files/local_time.h"
#include "files/state_file.h"
#include "update/push_cycle.h"
#include "version.h"

namespace tavrel {

namespace {

// What the agent knows of the pushes, in memory only.
struct pushMemory {
  std::optional<lastPush> last;  // none: the next pass pushes
  std::int64_t lastAt = 0;       // the Unix second that push was recorded with
  int unansweredInARow = 0;
  endpoint pushed;               // the server and token of the last push
  std::optional<nanoseconds> startPushAt;  // a push due at the start, after a random moment
};

// Why a pass runs.
enum class trigger { tick, network, start };

class agent {
 public:
  agent(logger& log, const dataDirectory& data, const agentPacing& pacing, agentClock& clock)
      : log_(log),
        data_(data),
        pacing_(pacing),
        clock_(clock),
        settle_(pacing),
        push_(log, data, pacing),
        status_(log, pacing) {}

  void start(const std::string& network, const error& unwatched) {
    settle_.start(network);
    tickOrigin_ = clock_.bootNow();
    // The heartbeat comes first, so that status sees the agent as soon as it runs.
    state record;
    const bool read = beat(&record);
    log_.log("INFO", "agente iniciado v" + std::string(programVersion));
    if (unwatched) log_.log("WARN", "rede: sem avisos de mudança (" + *unwatched + "); renovando só pelo relógio");
    if (read) {
      connected_ = record.Enabled;
      memory_.lastAt = record.LastPushAt;
      if (record.Enabled) planStart(record, !unwatched && !settle_.defaultRoute());
    }
    plannedAt_ = plannedPush();
    status_.ready(facts());
    if (read) writePlan(record);
  }

  // Abandons whatever is under way and clears the heartbeat; why is the last line.
  void stop(const std::string& why) {
    announcer_.abandon();
    push_.abandon();
    // A heartbeat that cannot be cleared ages out of status within 45 s.
    (void)saveState(data_, [](state& record) {
      record.AgentAlive = 0;
      record.NextPushAt = 0;
    });
    status_.stopping();
    log_.log("INFO", why);
  }

  // A tick: the watchdog, the program file, and a pass. False when the agent
  // must end (its program was removed).
  bool tick() {
    status_.alive();
    if (!followProgram()) return false;
    pass(trigger::tick);
    return true;
  }

  // A pass that is due between ticks: the push planned at the start, or a
  // change of network that has settled.
  void serveWakes() {
    const nanoseconds now = clock_.bootNow();
    if (memory_.startPushAt && now >= *memory_.startPushAt) {
      memory_.startPushAt.reset();
      pass(trigger::start);
    } else if (settle_.wakeAt() && settle_.due(now)) {
      settle_.passRan();
      pass(trigger::network);
    }
  }

  void seeNetwork(const std::string& fingerprint) {
    settle_.see(fingerprint, clock_.bootNow(), std::uniform_real_distribution<double>(0, 1)(random_));
  }

  // The children at work: the push and the channels.
  void addPollFds(std::vector<pollfd>& fds) const {
    if (push_.underWay()) fds.push_back({push_.fd(), POLLIN, 0});
    announcer_.addPollFds(fds);
  }
  bool busy() const { return push_.underWay() || announcer_.busy(); }

  // Takes what the children handed over, without waiting.
  void serveChildren() {
    if (push_.underWay()) {
      const nanoseconds startedAt = push_.startedAt();
      const config cfg = push_.cfg();
      if (const std::optional<cycleOutcome> outcome = push_.take()) finishPush(*outcome, startedAt, cfg);
    }
    announcer_.serve(log_);
  }

  // How long the loop may wait for nothing but the ticker; none: no limit.
  std::optional<nanoseconds> waitTimeout() {
    const nanoseconds now = clock_.bootNow();
    std::optional<nanoseconds> until;
    const auto take = [&until](nanoseconds span) { until = until ? std::min(*until, span) : span; };
    if (memory_.startPushAt) take(*memory_.startPushAt - now);
    if (const std::optional<nanoseconds> network = settle_.wakeAt()) take(*network - now);
    if (const std::optional<std::chrono::milliseconds> run = announcer_.wakeWithin()) take(*run);
    return until;
  }

 private:
  // What the agent does with the push on record as it starts on a connected host.
  void planStart(const state& record, bool noRoute) {
    config cfg;
    period_ = loadConfig(cfg, pacing_.periodFloor) ? std::chrono::duration_cast<nanoseconds>(defaultPeriod) : cfg.period;
    const startPlan plan = planAtStart(record, !noRoute, clock_.bootNow(), clock_.wallNow(), period_, pacing_, jitter());
    if (plan.last) adopt(*plan.last, record, cfg);
    if (plan.pushAtStart) {
      const double fraction = std::uniform_real_distribution<double>(0, 1)(random_);
      memory_.startPushAt =
          clock_.bootNow() + std::chrono::duration_cast<nanoseconds>(pacing_.startSpread * fraction);
    }
  }

  // Takes a push on record (the agent's own from an earlier run, or a
  // command's) as the agent's last push.
  void adopt(const lastPush& last, const state& record, const config& cfg) {
    memory_.last = last;
    memory_.lastAt = record.LastPushAt;
    memory_.pushed = {cfg.url, cfg.token};
    memory_.unansweredInARow =
        last.end == pushEnd::unanswered ? static_cast<int>(std::clamp<std::int64_t>(record.FailedPushes, 1, 64)) : 0;
  }

  // Writes the heartbeat, and the planned push while connected. Returns
  // whether the record could be read; record then holds it.
  bool beat(state* record) {
    bool read = false;
    const std::int64_t planned = plannedAt_;
    const std::int64_t now = clock_.wallNow();
    const error notSaved = saveState(
        data_,
        [&](state& s) {
          s.AgentAlive = now;
          s.NextPushAt = s.Enabled ? planned : 0;
          read = true;
        },
        record);
    // A heartbeat that only could not be written is not reported; a state file
    // that could not even be read (locked by another process, a directory root
    // must not write in) ends the pass, with one line for as long as it lasts.
    if (!read) {
      if (notSaved != unreadable_) log_.log("ERROR", "estado: " + *notSaved);
      unreadable_ = notSaved;
      return false;
    }
    unreadable_ = {};
    return true;
  }

  // One pass: the heartbeat, and a push when the host is connected and the
  // renewal schedule asks for one.
  void pass(trigger why) {
    state record;
    if (!beat(&record)) return;
    connected_ = record.Enabled;
    if (!record.Enabled) {
      settle_.forget();
      memory_.startPushAt.reset();
      configError_.reset();
      status_.configError(std::nullopt, clock_.bootNow());
      showStatus();
      return;
    }
    if (const auto saved = push_.saveLate()) announcer_.announce(factsOfCycle(saved->first), saved->second, log_);
    config cfg;
    if (error unusable = loadConfig(cfg, pacing_.periodFloor)) {
      configError_ = *unusable;
      status_.configError(*unusable, clock_.bootNow());
      showStatus();
      return;
    }
    configError_.reset();
    status_.configError(std::nullopt, clock_.bootNow());
    status_.channelRefusals(announcer_.refusals(cfg));
    period_ = cfg.period;
    takeRecordedPush(record, cfg);
    // The push under way decides what comes next when it ends.
    if (push_.underWay()) {
      writePlan(record);
      return;
    }
    const nanoseconds now = clock_.bootNow();
    const bool changed = memory_.last && (cfg.url != memory_.pushed.url || cfg.token != memory_.pushed.token);
    const bool settled = settle_.due(now);
    const renewalDecision decision = decideRenewal(
        {now, clock_.wallNow(), why != trigger::network, cfg.period, memory_.last, settled, changed}, pacing_);
    if (decision.push) {
      if (!decision.reason.empty()) log_.log("INFO", std::string(decision.reason));
      if (why == trigger::start) {
        // The ticks count from this push, as they count from the start
        // otherwise: a renewal a period (or a lease's spacing) after it then
        // falls on a tick, not up to a tick later.
        if (!clock_.startTicker(pacing_.tick)) tickOrigin_ = now;
      }
      startPush(cfg, settled);
      return;
    }
    if (why == trigger::tick) noticeLapse(record, cfg);
    writePlan(record);
  }

  // A push recorded since the agent's own (a person's connect or once) moves
  // the next renewal, instead of bringing a second push right after it.
  void takeRecordedPush(const state& record, const config& cfg) {
    if (record.LastPushAt <= memory_.lastAt) return;
    const std::optional<lastPush> recorded =
        recordedPush(record, clock_.bootNow(), clock_.wallNow(), cfg.period, pacing_, jitter());
    if (!recorded) return;  // in the future: the clock was set back
    adopt(*recorded, record, cfg);
    memory_.startPushAt.reset();
  }

  void startPush(const config& cfg, bool byNetwork) {
    const nanoseconds now = clock_.bootNow();
    settle_.covered(now, byNetwork);
    memory_.startPushAt.reset();
    memory_.pushed = {cfg.url, cfg.token};
    push_.start(cfg, now);
    serveChildren();  // made in this process after all, when no child could be had
  }

  void finishPush(const cycleOutcome& outcome, nanoseconds startedAt, const config& cfg) {
    lastPush last;
    last.startedAt = startedAt;
    last.endedAt = clock_.bootNow();
    last.end = classifyPush(outcome);
    const std::int64_t pushedAt = clock_.wallNow();
    if (last.end == pushEnd::succeeded) {
      // The entries still ahead when the answer came: expiries already past drive nothing.
      const grant granted = grantOf(outcome.v4.record, outcome.v6.record, pushedAt);
      last.earliestExpiry = granted.earliest;
      last.latestExpiry = granted.latest;
    }
    memory_.unansweredInARow = last.end == pushEnd::unanswered ? memory_.unansweredInARow + 1 : 0;
    if (last.end != pushEnd::succeeded) {
      last.retryAfter = retryDelay(last.end, outcome, memory_.unansweredInARow, cfg.period, pacing_, jitter());
    }
    memory_.last = last;
    memory_.lastAt = pushedAt;
    period_ = cfg.period;
    plannedAt_ = plannedPush();
    if (const std::optional<cycleReport> report = push_.record(outcome, pushedAt, cfg, plannedAt_)) {
      announcer_.announce(factsOfCycle(*report), cfg, log_);
    }
    showStatus();
  }

  // Every entry the last success granted lapsed while the host was connected,
  // and no push since has renewed it: told once per lapse.
  void noticeLapse(const state& record, const config& cfg) {
    const std::int64_t now = clock_.wallNow();
    if (record.GrantedUntil == 0 || now < record.GrantedUntil || record.GrantedUntil <= record.ChangedAt) return;
    const std::int64_t lapsed = record.GrantedUntil;
    if (saveState(data_, [lapsed](state& s) {
          if (s.GrantedUntil == lapsed) s.GrantedUntil = 0;
        })) {
      return;  // told only once it is written down, so that a restart does not tell it again
    }
    log_.log("WARN", "acesso expirou às " + timeOfDayLocal(lapsed) + " sem renovação");
    announcer_.announce(factsOfLapse(record), cfg, log_);
  }

  // When the next push comes, as status and STATUS= announce it: the first
  // tick at or after the plan, in wall-clock seconds; 0 when none is planned.
  std::int64_t plannedPush() {
    if (!connected_ || configError_) return 0;
    const nanoseconds now = clock_.bootNow();
    nanoseconds at;
    if (memory_.startPushAt) {
      at = *memory_.startPushAt;
    } else if (!memory_.last) {
      at = firstTickAtOrAfter(now + nanoseconds(1), tickOrigin_, pacing_.tick);
    } else {
      const nanoseconds plan = nextPlannedPush(*memory_.last, period_, pacing_, now, clock_.wallNow());
      at = firstTickAtOrAfter(std::max(plan, now), tickOrigin_, pacing_.tick);
    }
    return wholeSeconds(clock_.wallNanoseconds() + (at - now).count());
  }

  // Keeps the planned push in the state file as it changes (a new period, a
  // command's push), and tells systemd.
  void writePlan(const state& record) {
    plannedAt_ = plannedPush();
    if (record.Enabled && record.NextPushAt != plannedAt_) {
      const std::int64_t planned = plannedAt_;
      (void)saveState(data_, [planned](state& s) {  // written again at the next tick otherwise
        if (s.Enabled && s.AgentAlive != 0) s.NextPushAt = planned;
      });
    }
    showStatus();
  }

  agentFacts facts() const {
    agentFacts now;
    now.connected = connected_;
    now.configError = configError_;
    if (memory_.last) now.lastEnd = memory_.last->end;
    now.lastPushAt = memory_.lastAt;
    now.nextPushAt = plannedAt_;
    return now;
  }

  void showStatus() {
    plannedAt_ = plannedPush();
    status_.show(facts());
  }

  // Follows the program file: runs a replaced one in place of this process,
  // and ends when it was removed. False when the agent must end.
  bool followProgram() {
    std::string path;
    const programFile::change change = program_.look(path);
    if (change == programFile::change::removed) return false;
    if (change != programFile::change::replaced || busy()) return true;  // under way: a later tick
    const std::string file = programFile::identity(path);
    const bool toldAlready = file == toldProgram_;
    toldProgram_ = file;
    if (runningAsRoot()) {
      if (const std::optional<std::string> unsafe = programFile::unsafeForRoot(path)) {
        if (!toldAlready) {
          log_.log("WARN", "programa atualizado em caminho inseguro: " + *unsafe + "; reinicie o serviço");
        }
        return true;
      }
    }
    if (!toldAlready) log_.log("INFO", "programa atualizado (" + path + "): reiniciando o agente");
    const error failed = programFile::execute(path);
    if (!toldAlready) {
      log_.log("WARN", "programa atualizado, mas não executado (" + *failed +
                           "); o agente segue com o programa em execução e tenta de novo");
    }
    return true;
  }

  double jitter() { return std::uniform_real_distribution<double>(0.8, 1.2)(random_); }

  logger& log_;
  const dataDirectory& data_;
  const agentPacing& pacing_;
  agentClock& clock_;

  networkSettle settle_;  // the network and its changes
  pushMemory memory_;     // the pushes that were made
  agentPush push_;        // the push under way, and one not yet written down
  announcer announcer_{announcedBy::agent};
  agentStatus status_;    // what it tells of itself
  programFile program_;

  bool connected_ = false;
  std::optional<std::string> configError_;
  nanoseconds period_ = defaultPeriod;  // as the configuration last gave it
  nanoseconds tickOrigin_{0};           // the ticks come every tick from here
  std::int64_t plannedAt_ = 0;          // the next push as announced, Unix seconds
  error unreadable_;                    // why the last pass could not read the state file
  std::string toldProgram_;             // the replaced program file last told of
  std::minstd_rand random_{std::random_device{}()};
};

}  // namespace

error runLoop(cancellation& stop, logger& log, const dataDirectory& data, const agentPacing& pacing, agentClock& clock) {
  if (error failed = clock.startTicker(pacing.tick)) return failed;
  networkWatch watch;
  std::string network;
  error unwatched = networkWatch::open(watch);
  if (!unwatched) unwatched = networkFingerprint(network);
  if (unwatched) watch = networkWatch();
  agent agent(log, data, pacing, clock);
  agent.start(network, unwatched);

  for (;;) {
    std::vector<pollfd> fds = {{stop.fd(), POLLIN, 0}, {watch.fd(), POLLIN, 0}};
    agent.addPollFds(fds);
    bool ticked = false;
    if (error failed = clock.wait(fds, agent.waitTimeout(), agent.busy(), ticked)) return failed;
    if (fds[0].revents != 0) {
      const cancellation::request asked = stop.take();
      if (asked == cancellation::request::stop) break;
      if (asked == cancellation::request::reopenLog) {
        log.reopen();
        log.log("INFO", "sinal HUP: log reaberto");
      }
    }
    if (fds[1].revents != 0 && watch.drain()) {
      std::string fingerprint;
      if (!networkFingerprint(fingerprint)) agent.seeNetwork(fingerprint);
    }
    agent.serveChildren();
    if (ticked) {
      if (!agent.tick()) {
        agent.stop("programa removido: encerrando o agente");
        return {};
      }
    } else {
      agent.serveWakes();
    }
  }
  agent.stop("agente encerrando");
  return {};
}

}  // namespace tavrel
