#include "agent/agent_loop.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <utility>

#include "agent/agent_push.h"
#include "agent/agent_record.h"
#include "agent/agent_status.h"
#include "agent/channels/announcer.h"
#include "agent/network_settle.h"
#include "agent/network_watch.h"
#include "agent/program_file.h"
#include "agent/state_watch.h"
#include "files/state_file.h"
#include "update/push_cycle.h"
#include "version.h"

namespace tavrel {

namespace {

// Why a pass runs.
enum class trigger { tick, network, start, plan, stateFile };

// The agent: its loop's passes decide (the plan), act (a push, in a child),
// record (the state file) and tell (the announcer); what each of those keeps
// is its own.
class agent {
 public:
  agent(logger& log, const dataDirectory& data, const agentPacing& pacing)
      : log_(log),
        data_(data),
        pacing_(pacing),
        settle_(pacing),
        plan_(pacing),
        push_(data, pacing),
        status_(log, pacing),
        records_(log, data, status_) {}

  void start(const std::string& network, const error& unwatched, const instant& now) {
    settle_.start(network);
    log_.log("INFO", "agente iniciado v" + std::string(programVersion));
    // What was told before this agent: by the one that stopped, or by one
    // that was killed, at its last heartbeat.
    const state before = loadState(data_);
    // The heartbeat comes before anything that may take a while, so that
    // status sees the agent as soon as it runs.
    state record;
    const bool read = records_.beat(now.wall(), kept(now), record);
    if (unwatched) log_.log("WARN", "rede: sem avisos de mudança (" + *unwatched + "); renovando só pelo relógio");
    if (read) {
      connected_ = record.Enabled;
      if (record.Enabled) {
        plan_.start(record, readConfig(now), !unwatched && settle_.defaultRoute(), now);
      } else {
        readConfigQuietly();
      }
      const std::int64_t toldAt = std::max(before.ToldAt, before.AgentAlive);
      if (toldAt > 0 && toldAt <= now.wall()) shown_ = judge(record, toldAt * 1'000'000'000);
    }
    status_.ready();
    if (read) conclude(record, now, changeCause::none);
  }

  // Abandons whatever is under way, leaves the state file as a stopped
  // agent's, and tells the channels that show a state; why is the last line.
  void stop(const std::string& why, const instant& now) {
    announcer_.abandon();
    push_.abandon();
    records_.stop(now.wall());
    announcer_.stopping(usable_, log_, now);
    status_.stopping();
    log_.log("INFO", why);
  }

  // A tick: the watchdog, the program file, and a pass. False when the agent
  // must end (its program was removed).
  bool tick(const instant& now) {
    status_.alive();
    if (!follower_.follow(log_, busy(), systemScope())) return false;
    pass(trigger::tick, now);
    return true;
  }

  // A pass that is due between ticks: the push planned at the start, a
  // change of network that has settled, or the plan's next push.
  void serveWakes(const instant& now) {
    if (plan_.takeStart(now)) {
      pass(trigger::start, now);
    } else if (settle_.wakeAt() && settle_.due(now.boot)) {
      settle_.passRan();
      pass(trigger::network, now);
    } else if (connected_ && !push_.underWay() && plannedWake_ && now.boot >= *plannedWake_) {
      plannedWake_.reset();
      pass(trigger::plan, now);
    }
  }

  void seeNetwork(const std::string& fingerprint, const instant& now) {
    settle_.see(fingerprint, now.boot, std::uniform_real_distribution<double>(0, 1)(random_));
  }

  // The state file was replaced: what a command did (a push, the switch) is
  // taken up now, and what the agent shows follows it.
  void stateReplaced(const instant& now) {
    state record = loadState(data_);
    if (record.DamageFound) {
      // Written back, from what the agent knew, by the pass's save.
      pass(trigger::stateFile, now);
      return;
    }
    if (record.Enabled == connected_ && !plan_.newer(record)) return;  // its own writing
    connected_ = record.Enabled;
    bool tookUp = false;
    if (record.Enabled) {
      if (const std::optional<config> cfg = readConfig(now)) tookUp = takeUp(record, *cfg, now);
    }
    conclude(record, now, tookUp ? changeCause::othersPush : changeCause::none);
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
      if (const std::optional<cycleOutcome> outcome = push_.take()) {
        if (push_.confined()) status_.pushConfinement(*push_.confined());
        finishPush(*outcome, startedAt, cfg, now);
      }
    }
    announcer_.serve(log_);
  }

  // How long the loop may wait for nothing but the ticker; none: no limit.
  // The plan's next push, while it lies ahead, is waited for too.
  std::optional<nanoseconds> waitTimeout(const instant& now) {
    std::optional<nanoseconds> until;
    const auto take = [&until](nanoseconds span) { until = until ? std::min(*until, span) : span; };
    plannedWake_ = connected_ && configError_.empty() && !push_.underWay() ? plan_.wakeAt(now) : std::nullopt;
    if (plannedWake_) take(*plannedWake_ - now.boot);
    if (const std::optional<nanoseconds> network = settle_.wakeAt()) take(*network - now.boot);
    if (const std::optional<std::chrono::milliseconds> run = announcer_.wakeWithin()) take(*run);
    return until;
  }

  int takeOwnSaves() { return records_.takeOwnSaves(); }

  // Tells of a fault of the agent's upkeep, once per change of its cause.
  void upkeep(std::string_view what, const error& cause) { status_.upkeep(what, cause); }

 private:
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
    usable_ = cfg;
    return cfg;
  }

  // While disconnected the configuration drives no push, but the channels
  // that show the agent's state (its metrics file) still need their
  // settings: taken when it reads, and no fault told, since nothing uses it.
  void readConfigQuietly() {
    config cfg;
    if (!loadConfigFrom(configPath(), cfg, pacing_.periodFloor)) usable_ = cfg;
  }

  agentKept kept(const instant& now) const {
    const auto files = announcer_.keptFiles(usable_);
    return {plan_.announced(now, connected_, configError_.empty()), plan_.plannedAfter(), configError_,
            usable_.families == familyChoice::both ? "" : std::string(familyChoiceWord(usable_.families)),
            files.empty() ? std::string() : files.front().path, announcer_.fault().value_or("")};
  }

  // One pass: the heartbeat, and a push when the host is connected and the
  // plan asks for one.
  void pass(trigger why, const instant& now) {
    state record;
    if (!records_.beat(now.wall(), kept(now), record)) return;
    connected_ = record.Enabled;
    if (!record.Enabled) {
      settle_.forget();
      plan_.disconnected();
      configError_.clear();
      status_.configError(std::nullopt, now.boot);
      readConfigQuietly();
      conclude(record, now, changeCause::none);
      return;
    }
    if (auto saved = push_.saveLate()) {
      if (shown_) saved->first.told = decideCycle(*shown_, saved->first, now.wallNanoseconds);
      announcement late = announcementOf(announcedBy::agent, saved->first);
      late.what = announcement::kind::savedLate;
      tell(late, saved->second);
      record = saved->first.saved;
    }
    const std::optional<config> cfg = readConfig(now);
    if (!cfg) {
      conclude(record, now, changeCause::none);
      return;
    }
    status_.channelRefusals(announcer_.refusals(*cfg));
    plan_.periodIs(cfg->period);
    const bool tookUp = takeUp(record, *cfg, now);
    // The push under way decides what comes next when it ends.
    if (!push_.underWay()) {
      const bool settled = settle_.due(now.boot);
      const renewalDecision decision = plan_.due(*cfg, now, why == trigger::tick, settled);
      if (decision.push && startPush(*cfg, settled, decision.reason, now)) return;
    }
    conclude(record, now, tookUp ? changeCause::othersPush : changeCause::none);
  }

  // A push recorded since the agent's own (a person's connect or once) moves
  // the next renewal, instead of bringing a second push right after it; it is
  // told in the journal, which the command's own lines did not reach.
  bool takeUp(const state& record, const config& cfg, const instant& now) {
    if (!plan_.takeUp(record, cfg, now)) return false;
    announcement takenUp = announcementOf(announcedBy::agent, decide(judge(record, now.wallNanoseconds), record,
                                                                     now.wallNanoseconds, changeCause::othersPush));
    takenUp.what = announcement::kind::takenUp;
    takenUp.at = record.LastPushAt;
    announcer_.announce(takenUp, cfg, log_);
    return true;
  }

  // Starts a push; false, with why logged once, when no child could be had:
  // the next tick tries again.
  bool startPush(const config& cfg, bool byNetwork, std::string_view reason, const instant& now) {
    if (error failed = push_.start(cfg, now.boot)) {
      status_.upkeep("não foi possível iniciar o push", failed);
      return false;
    }
    status_.upkeep("não foi possível iniciar o push", {});
    if (!reason.empty()) log_.log("INFO", std::string(reason));
    settle_.covered(now.boot, byNetwork);
    plan_.starting(cfg);
    return true;
  }

  void finishPush(const cycleOutcome& outcome, nanoseconds startedAt, const config& cfg, const instant& now) {
    const std::function<void(state&)> planned = plan_.recordAfter(startedAt, cfg, now);
    const std::string stamp = cfg.stamp;
    cycleReport report = push_.record(outcome, now.wallNanoseconds, cfg, [&](state& record) {
      planned(record);
      record.ConfigStamp = stamp;
      record.ConfigError.clear();
      record.PushIsolation = push_.confined();
    });
    plan_.pushed(report.saved, startedAt, cfg, now);
    if (shown_) report.told = decideCycle(*shown_, report, now.wallNanoseconds);
    tell(announcementOf(announcedBy::agent, report,
                        std::chrono::duration_cast<std::chrono::milliseconds>(now.boot - startedAt).count()),
         cfg);
  }

  // The end of a pass: the plan and the configuration's health kept in the
  // state file as they change, the decision on what changed since the agent
  // last told handed to the channels, and the state to those that show one.
  void conclude(state& record, const instant& now, changeCause cause) {
    records_.keep(record, kept(now));
    const decision current = decide(shown_.value_or(judge(record, now.wallNanoseconds)), record,
                                    now.wallNanoseconds, cause);
    announcer_.everyTick(current, record, usable_, log_, now);
    if (shown_ == current.is) return;
    tell(announcementOf(announcedBy::agent, current), usable_);
  }

  void tell(const announcement& what, const config& cfg) {
    announcer_.announce(what, cfg, log_);
    // A push that could not be written down told no event: it is told when it is.
    if (!what.notSaved) shown_ = what.told.is;
  }

  logger& log_;
  const dataDirectory& data_;
  const agentPacing& pacing_;

  networkSettle settle_;  // the network and its changes
  agentPlan plan_;        // what to push when
  agentPush push_;        // the push under way, and one not yet written down
  agentStatus status_;    // what it tells of itself
  agentRecord records_;   // its writes of the state file
  announcer announcer_{announcedBy::agent};
  programFollower follower_;

  bool connected_ = false;
  std::string configError_;       // why the configuration cannot be used, for people; empty when it can
  config usable_;                 // the last configuration that could be used
  std::optional<verdict> shown_;  // the verdict last told
  std::optional<nanoseconds> plannedWake_;  // when the plan wakes the agent between ticks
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
  agent agent(log, data, pacing);
  instant now = clock.read();
  agent.start(network, unwatched, now);
  // Without it, a command's push is taken up at the next tick. It is opened
  // once the start has made the data directory; the start's own writes came
  // before it and are not counted.
  stateWatch states;
  if (error failed = stateWatch::open(data, states)) {
    log.log("WARN", "estado: sem avisos de mudança (" + *failed + "); o que um comando faz é visto no próximo tique");
  }
  (void)agent.takeOwnSaves();

  for (;;) {
    std::vector<pollfd> fds = {{stop.fd(), POLLIN, 0}, {watch.fd(), POLLIN, 0}, {states.fd(), POLLIN, 0}};
    agent.addPollFds(fds);
    bool ticked = false;
    if (error failed = clock.wait(fds, agent.waitTimeout(now), agent.busy(), ticked)) return failed;
    now = clock.read();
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
        agent.stop("programa removido: encerrando o agente", now);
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
  agent.stop("agente encerrando", now);
  return {};
}

}  // namespace tavrel
