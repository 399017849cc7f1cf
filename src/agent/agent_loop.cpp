#include "agent/agent_loop.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "agent/agent_push.h"
#include "agent/agent_status.h"
#include "agent/channels/announcer.h"
#include "agent/network_settle.h"
#include "agent/network_watch.h"
#include "agent/program_file.h"
#include "agent/state_watch.h"
#include "files/local_time.h"
#include "files/state_file.h"
#include "update/push_cycle.h"
#include "version.h"

namespace tavrel {

namespace {

// One reading of the agent's clocks: a pass reads them once and hands this
// to everything it calls, so that every decision in it sees the same moment.
struct instant {
  nanoseconds boot{0};
  std::int64_t wallNanoseconds = 0;
  std::int64_t wall() const { return wholeSeconds(wallNanoseconds); }
};

instant readClock(agentClock& clock) { return {clock.bootNow(), clock.wallNanoseconds()}; }

// What the agent knows of the pushes, in memory only.
struct pushMemory {
  std::optional<lastPush> last;  // none: the next pass pushes
  std::int64_t lastAt = 0;       // the Unix second that push was recorded with
  std::optional<pushResult> v4, v6;  // and its records: a command may push in the same second
  int unansweredInARow = 0;
  // The server and token of the last push; none when they are not known: a
  // push the agent took up that was made with a configuration file that has
  // changed since.
  std::optional<endpoint> pushed;
  std::optional<nanoseconds> startPushAt;  // a push due at the start, after a random moment
};

// Why a pass runs.
enum class trigger { tick, network, start };

class agent {
 public:
  agent(logger& log, const dataDirectory& data, const agentPacing& pacing, agentClock& clock)
      : log_(log), data_(data), pacing_(pacing), clock_(clock), settle_(pacing), push_(data, pacing), status_(log, pacing) {}

  void start(const std::string& network, const error& unwatched, const instant& now) {
    settle_.start(network);
    tickOrigin_ = now.boot;
    log_.log("INFO", "agente iniciado v" + std::string(programVersion));
    // The heartbeat comes before anything that may take a while, so that
    // status sees the agent as soon as it runs.
    state record;
    const bool read = beat(now, &record);
    if (unwatched) log_.log("WARN", "rede: sem avisos de mudança (" + *unwatched + "); renovando só pelo relógio");
    if (read) {
      connected_ = record.Enabled;
      memory_.lastAt = record.LastPushAt;
      if (record.Enabled) planStart(record, !unwatched && !settle_.defaultRoute(), now);
    }
    status_.ready();
    if (read) conclude(record, now);
  }

  // Abandons whatever is under way and clears the heartbeat; why is the last line.
  void stop(const std::string& why) {
    announcer_.abandon();
    push_.abandon();
    // A heartbeat that cannot be cleared ages out of status within 45 s.
    (void)save([](state& record) {
      record.AgentAlive = 0;
      record.NextPushAt = 0;
    });
    status_.stopping();
    log_.log("INFO", why);
  }

  // A tick: the watchdog, the program file, and a pass. False when the agent
  // must end (its program was removed).
  bool tick(const instant& now) {
    status_.alive();
    if (!followProgram()) return false;
    pass(trigger::tick, now);
    return true;
  }

  // A pass that is due between ticks: the push planned at the start, or a
  // change of network that has settled.
  void serveWakes(const instant& now) {
    if (memory_.startPushAt && now.boot >= *memory_.startPushAt) {
      memory_.startPushAt.reset();
      pass(trigger::start, now);
    } else if (settle_.wakeAt() && settle_.due(now.boot)) {
      settle_.passRan();
      pass(trigger::network, now);
    }
  }

  void seeNetwork(const std::string& fingerprint, const instant& now) {
    settle_.see(fingerprint, now.boot, std::uniform_real_distribution<double>(0, 1)(random_));
  }

  // The state file was replaced: what a command did (a push, the switch) is
  // taken up now, and what the agent shows follows it.
  void stateReplaced(const instant& now) {
    state record = loadState(data_);
    if (record.Enabled == connected_ && !newerPush(record)) return;  // its own writing
    connected_ = record.Enabled;
    if (record.Enabled) {
      if (const std::optional<config> cfg = readConfig(now)) takeRecordedPush(record, *cfg, now);
    }
    conclude(record, now);
  }

  // The children at work: the push and the channels.
  void addPollFds(std::vector<pollfd>& fds) const {
    if (push_.underWay()) fds.push_back({push_.fd(), POLLIN, 0});
    announcer_.addPollFds(fds);
  }
  bool busy() const { return push_.underWay() || announcer_.busy(); }

  // Takes what the children handed over, without waiting.
  void serveChildren(const instant& now) {
    if (push_.underWay()) {
      const nanoseconds startedAt = push_.startedAt();
      const config cfg = push_.cfg();
      if (const std::optional<cycleOutcome> outcome = push_.take()) finishPush(*outcome, startedAt, cfg, now);
    }
    announcer_.serve(log_);
  }

  // How long the loop may wait for nothing but the ticker; none: no limit.
  std::optional<nanoseconds> waitTimeout(const instant& now) const {
    std::optional<nanoseconds> until;
    const auto take = [&until](nanoseconds span) { until = until ? std::min(*until, span) : span; };
    if (memory_.startPushAt) take(*memory_.startPushAt - now.boot);
    if (const std::optional<nanoseconds> network = settle_.wakeAt()) take(*network - now.boot);
    if (const std::optional<std::chrono::milliseconds> run = announcer_.wakeWithin()) take(*run);
    return until;
  }

  // How often the agent replaced the state file since it was last asked.
  int takeOwnSaves() { return std::exchange(ownSaves_, 0); }

  // Tells of a fault of the agent's upkeep, once per change of its cause.
  void upkeep(std::string_view what, const error& cause) { status_.upkeep(what, cause); }

 private:
  // Every write of the state file by the agent itself: the watch on the file
  // tells them from a command's by their number.
  error save(const std::function<void(state&)>& update, state* saved = nullptr) {
    error failed = saveState(data_, update, saved);
    if (!failed) ++ownSaves_;
    return failed;
  }

  // The configuration as it reads now: none, with its fault logged and kept
  // for the state file, when it cannot be used.
  std::optional<config> readConfig(const instant& now) {
    config cfg;
    configFault fault;
    const std::string path = configPath();
    if (error unusable = loadConfigFrom(path, cfg, fault, pacing_.periodFloor)) {
      status_.configError(*unusable, now.boot);
      configError_ = configFaultText(path, fault, unusable);
      return std::nullopt;
    }
    status_.configError(std::nullopt, now.boot);
    configError_.clear();
    families_ = cfg.families;
    period_ = cfg.period;
    usable_ = cfg;
    return cfg;
  }

  // What the agent does with the push on record as it starts on a connected host.
  void planStart(const state& record, bool noRoute, const instant& now) {
    const std::optional<config> cfg = readConfig(now);
    const startPlan plan = planAtStart(record, !noRoute, now.boot, now.wall(), period_, pacing_, jitter());
    if (plan.last) adopt(*plan.last, record, cfg);
    if (plan.pushAtStart) {
      const double fraction = std::uniform_real_distribution<double>(0, 1)(random_);
      memory_.startPushAt = now.boot + std::chrono::duration_cast<nanoseconds>(pacing_.startSpread * fraction);
    }
  }

  // Takes a push on record (the agent's own from an earlier run, or a
  // command's) as the agent's last push. Its URL and token are the
  // configuration's only if the file is the one it was made with.
  void adopt(const lastPush& last, const state& record, const std::optional<config>& cfg) {
    memory_.last = last;
    memory_.lastAt = record.LastPushAt;
    memory_.v4 = record.V4;
    memory_.v6 = record.V6;
    memory_.pushed.reset();
    if (cfg && record.ConfigStamp == cfg->stamp) memory_.pushed = endpoint{cfg->url, cfg->token};
    memory_.unansweredInARow =
        last.end == pushEnd::unanswered ? static_cast<int>(std::clamp<std::int64_t>(record.FailedPushes, 1, 64)) : 0;
  }

  // Writes the heartbeat, with the plan and the configuration's health while
  // connected. Returns whether the record could be read; record then holds it.
  bool beat(const instant& now, state* record) {
    bool read = false;
    const std::int64_t planned = plannedAt_;
    const std::string health = configError_, families = familiesWord();
    const error notSaved = save(
        [&](state& s) {
          read = true;
          s.AgentAlive = now.wall();
          s.NextPushAt = s.Enabled ? planned : 0;
          s.ConfigError = s.Enabled ? health : "";
          if (s.Enabled) s.Families = families;
        },
        record);
    // A state file that could not even be read (locked by another process, a
    // directory root must not write in) ends the pass; one that could be read
    // but not written loses the heartbeat, and status then calls the agent
    // stopped. Each is told once for as long as it lasts.
    if (!read) {
      if (notSaved != unreadable_) log_.log("ERROR", "estado: " + *notSaved);
      unreadable_ = notSaved;
      return false;
    }
    unreadable_ = {};
    status_.upkeep("batimento não gravado", notSaved);
    return true;
  }

  // One pass: the heartbeat, and a push when the host is connected and the
  // renewal schedule asks for one.
  void pass(trigger why, const instant& now) {
    state record;
    if (!beat(now, &record)) return;
    connected_ = record.Enabled;
    if (!record.Enabled) {
      settle_.forget();
      memory_.startPushAt.reset();
      configError_.clear();
      status_.configError(std::nullopt, now.boot);
      conclude(record, now);
      return;
    }
    if (const auto saved = push_.saveLate()) {
      announcement late = announcementOf(saved->first, announcedBy::agent);
      late.what = announcement::kind::savedLate;
      tell(late, saved->second);
    }
    const std::optional<config> cfg = readConfig(now);
    if (!cfg) {
      conclude(record, now);
      return;
    }
    status_.channelRefusals(announcer_.refusals(*cfg));
    takeRecordedPush(record, *cfg, now);
    // The push under way decides what comes next when it ends.
    if (push_.underWay()) {
      conclude(record, now);
      return;
    }
    const bool changed =
        memory_.last && (!memory_.pushed || cfg->url != memory_.pushed->url || cfg->token != memory_.pushed->token);
    const bool settled = settle_.due(now.boot);
    const renewalDecision decision = decideRenewal(
        {now.boot, now.wall(), why != trigger::network, cfg->period, memory_.last, settled, changed}, pacing_);
    if (decision.push && startPush(*cfg, settled, why == trigger::start, decision.reason, now)) return;
    if (why == trigger::tick) noticeLapse(record, *cfg, now);
    conclude(record, now);
  }

  // A push recorded since the agent's own (a person's connect or once) moves
  // the next renewal, instead of bringing a second push right after it.
  void takeRecordedPush(const state& record, const config& cfg, const instant& now) {
    if (!newerPush(record)) return;
    const std::optional<lastPush> recorded =
        recordedPush(record, now.boot, now.wall(), cfg.period, pacing_, jitter());
    if (!recorded) return;  // in the future: the clock was set back
    adopt(*recorded, record, std::optional<config>(cfg));
    memory_.startPushAt.reset();
  }

  // Whether the record holds a push other than the last one the agent knows:
  // a later one, or one of the same second with other results.
  bool newerPush(const state& record) const {
    if (record.LastPushAt != memory_.lastAt) return record.LastPushAt > memory_.lastAt;
    return record.LastPushAt != 0 && (record.V4 != memory_.v4 || record.V6 != memory_.v6);
  }

  // Starts a push; false, with why logged once, when no child could be had:
  // the next tick tries again.
  bool startPush(const config& cfg, bool byNetwork, bool atStart, std::string_view reason, const instant& now) {
    if (error failed = push_.start(cfg, now.boot)) {
      status_.upkeep("não foi possível iniciar o push", failed);
      return false;
    }
    status_.upkeep("não foi possível iniciar o push", {});
    if (!reason.empty()) log_.log("INFO", std::string(reason));
    if (atStart) {
      // The ticks count from this push, as they count from the start
      // otherwise: a renewal a period (or a lease's spacing) after it then
      // falls on a tick, not up to a tick later.
      const error restarted = clock_.startTicker(pacing_.tick);
      status_.upkeep("tique não reiniciado (os tiques seguem o início do agente)", restarted);
      if (!restarted) tickOrigin_ = now.boot;
    }
    settle_.covered(now.boot, byNetwork);
    memory_.startPushAt.reset();
    memory_.pushed = endpoint{cfg.url, cfg.token};
    return true;
  }

  void finishPush(const cycleOutcome& outcome, nanoseconds startedAt, const config& cfg, const instant& now) {
    lastPush last;
    last.startedAt = startedAt;
    last.endedAt = now.boot;
    last.end = classifyPush(outcome);
    if (last.end == pushEnd::succeeded) {
      // The entries still ahead when the answer came: expiries already past drive nothing.
      const grant granted = grantOf(outcome.v4.record, outcome.v6.record, now.wall());
      last.earliestExpiry = granted.earliest;
      last.latestExpiry = granted.latest;
    }
    memory_.unansweredInARow = last.end == pushEnd::unanswered ? memory_.unansweredInARow + 1 : 0;
    if (last.end != pushEnd::succeeded) {
      last.retryAfter = retryDelay(last.end, outcome, memory_.unansweredInARow, cfg.period, pacing_, jitter());
    }
    memory_.last = last;
    memory_.lastAt = now.wall();
    period_ = cfg.period;
    plannedAt_ = plannedPush(now);
    // The planned push goes beside the records, for status and systemd.
    const std::int64_t planned = plannedAt_;
    const std::string stamp = cfg.stamp;
    const cycleReport report = push_.record(outcome, now.wallNanoseconds, cfg, [planned, stamp](state& record) {
      if (record.Enabled && record.AgentAlive != 0) record.NextPushAt = planned;
      record.ConfigStamp = stamp;
      record.ConfigError.clear();
    });
    memory_.v4 = report.saved.V4;
    memory_.v6 = report.saved.V6;
    announcement told = announcementOf(report, announcedBy::agent);
    told.pushMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now.boot - startedAt).count();
    tell(told, cfg);
  }

  // Every entry the last success granted lapsed while the host was connected,
  // and no push since has renewed it: told once per lapse.
  void noticeLapse(state& record, const config& cfg, const instant& now) {
    if (record.GrantedUntil == 0 || now.wall() < record.GrantedUntil || record.GrantedUntil <= record.ChangedAt) {
      return;
    }
    const std::int64_t lapsed = record.GrantedUntil;
    if (save(
            [lapsed](state& s) {
              if (s.GrantedUntil == lapsed) s.GrantedUntil = 0;
            },
            &record)) {
      return;  // told only once it is written down, so that a restart does not tell it again
    }
    announcement lapse;
    lapse.what = announcement::kind::lapse;
    lapse.event = pushEvent::expired;
    lapse.was = shown_.value_or(judge(record, now.wallNanoseconds));
    lapse.is = judge(record, now.wallNanoseconds);
    lapse.at = lapsed;
    tell(lapse, cfg);
  }

  // When the next push comes, as status and systemd announce it: the first
  // tick at or after the plan, in wall-clock seconds; 0 when none is
  // planned. The one place the plan is made.
  std::int64_t plannedPush(const instant& now) const {
    if (!connected_ || !configError_.empty()) return 0;
    nanoseconds at;
    if (memory_.startPushAt) {
      at = *memory_.startPushAt;
    } else if (!memory_.last) {
      at = firstTickAtOrAfter(now.boot + nanoseconds(1), tickOrigin_, pacing_.tick);
    } else {
      const nanoseconds plan = nextPlannedPush(*memory_.last, period_, pacing_, now.boot, now.wall());
      at = firstTickAtOrAfter(std::max(plan, now.boot), tickOrigin_, pacing_.tick);
    }
    return wholeSeconds(now.wallNanoseconds + (at - now.boot).count());
  }

  // The end of a pass: the plan, and the configuration's health, kept in the
  // state file as they change (a new period, a command's push, a broken
  // file), and the verdict told when it changed.
  void conclude(state& record, const instant& now) {
    plannedAt_ = plannedPush(now);
    const std::int64_t planned = plannedAt_;
    const std::string health = configError_, families = familiesWord();
    if (record.Enabled && (record.NextPushAt != planned || record.ConfigError != health || record.Families != families)) {
      const auto keep = [&](state& s) {
        if (!s.Enabled || s.AgentAlive == 0) return;
        s.NextPushAt = planned;
        s.ConfigError = health;
        s.Families = families;
      };
      // Written again at the next tick otherwise; shown as meant meanwhile.
      if (save(keep, &record)) keep(record);
    }
    const verdict current = judge(record, now.wallNanoseconds);
    if (shown_ == current) return;
    announcement change;
    change.is = current;
    change.was = shown_.value_or(current);
    // Of the changes it did not push for, the agent tells events only of the
    // configuration's: what a command pushed, the command tells itself.
    if (change.was.overall == access::configBroken || change.is.overall == access::configBroken) {
      change.event = eventBetween(change.was, change.is);
    }
    tell(change, usable_);
  }

  void tell(const announcement& what, const config& cfg) {
    announcer_.announce(what, cfg, log_);
    shown_ = what.is;
  }

  std::string familiesWord() const {
    return families_ == familyChoice::both ? "" : std::string(familyChoiceWord(families_));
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
    if (systemScope()) {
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
  std::string configError_;                     // why the configuration cannot be used, for people; empty when it can
  config usable_;                               // the last configuration that could be used
  familyChoice families_ = familyChoice::both;  // as it last read
  nanoseconds period_ = defaultPeriod;          // as the configuration last gave it
  nanoseconds tickOrigin_{0};                   // the ticks come every tick from here
  std::int64_t plannedAt_ = 0;                  // the next push as announced, Unix seconds
  std::optional<verdict> shown_;                // the verdict last told
  error unreadable_;                            // why the last pass could not read the state file
  int ownSaves_ = 0;                            // state file writes not yet matched with the watch's events
  std::string toldProgram_;                     // the replaced program file last told of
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
  instant now = readClock(clock);
  agent.start(network, unwatched, now);
  // Without it, a command's push is taken up at the next tick. It is opened
  // once the start has made the data directory; the start's own writes came
  // before it and are not counted.
  stateWatch states;
  (void)stateWatch::open(data, states);
  (void)agent.takeOwnSaves();

  for (;;) {
    std::vector<pollfd> fds = {{stop.fd(), POLLIN, 0}, {watch.fd(), POLLIN, 0}, {states.fd(), POLLIN, 0}};
    agent.addPollFds(fds);
    bool ticked = false;
    if (error failed = clock.wait(fds, agent.waitTimeout(now), agent.busy(), ticked)) return failed;
    now = readClock(clock);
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
      const error unread = networkFingerprint(fingerprint);
      agent.upkeep("rede: estado não lido", unread);
      if (!unread) agent.seeNetwork(fingerprint, now);
    }
    agent.serveChildren(now);
    if (ticked) {
      if (!agent.tick(now)) {
        agent.stop("programa removido: encerrando o agente");
        return {};
      }
    } else {
      agent.serveWakes(now);
    }
    // The agent's own writes are taken from the watch before the loop waits
    // again, so that they do not wake it: only a replacement beyond them is
    // somebody else's, which the agent takes up (and may write in turn).
    bool replaced = fds[2].revents != 0;
    for (int own = agent.takeOwnSaves(); replaced || own > 0; own = agent.takeOwnSaves()) {
      replaced = states.drain(own);
      if (replaced) agent.stateReplaced(now);
    }
  }
  agent.stop("agente encerrando");
  return {};
}

}  // namespace tavrel
