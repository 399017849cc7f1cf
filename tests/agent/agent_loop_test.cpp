#include "agent/agent_loop.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "cli/status.h"
#include "files/local_time.h"
#include "files/state_file.h"
#include "support/driven_clock.h"
#include "support/scratch.h"
#include "support/standin.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
constexpr const char* token = "tok-agent-77";

// One run of the loop, on a clock the test drives: the agent's pacing, how
// long it runs in its own time, and what happens on the way.
struct scenario {
  agentPacing pacing;
  nanoseconds runFor;
  std::vector<std::pair<nanoseconds, std::function<void(testing::drivenClock&)>>> steps = {};
  std::function<void(cancellation&)> alongside = {};  // run in a thread of its own, in real time
  std::string clockFile = {};    // the stand-in's present, kept at the agent's wall clock
  std::chrono::seconds serverAhead{0};  // how far the server's clock is ahead of the agent's
  nanoseconds startLater{0};  // the agent's wall clock starts this far after the real one: where an earlier run's ended
  std::string historyFile = {};  // receives the clock's history, to place the server's requests in the agent's time
  // Receives whether the agent's process mapped libcurl while it ran: "no",
  // "yes", or "before" when the test's process had it already.
  std::string mapsFile = {};
};

void runScenario(const void* context) {
  const auto& s = *static_cast<const scenario*>(context);
  const dataDirectory data{dataDir(), agentLockPatience};
  logger log = newLogger(data, false);
  cancellation stop;
  if (cancellation::manual(stop)) std::_Exit(3);
  testing::drivenClock clock;
  clock.shiftWall(s.startLater);
  if (!s.clockFile.empty()) {
    // Replaced in one step: the server must never read half a time.
    const auto keep = [&clock, &s] {
      testing::writeText(s.clockFile + ".tmp", std::to_string(clock.wallNow() + s.serverAhead.count()));
      ::rename((s.clockFile + ".tmp").c_str(), s.clockFile.c_str());
    };
    keep();
    clock.whenMoved(keep);
  }
  for (const auto& [when, step] : s.steps) clock.at(when, [&clock, step = step] { step(clock); });
  clock.at(s.runFor, [&stop] { stop.trigger(); });
  std::thread alongside;
  if (s.alongside) alongside = std::thread([&] { s.alongside(stop); });
  const auto curlMapped = [] { return testing::readText("/proc/self/maps").find("libcurl") != std::string::npos; };
  const bool curlBefore = curlMapped();
  const error failed = runLoop(stop, log, data, s.pacing, clock);
  if (alongside.joinable()) alongside.join();
  testing::writeText(s.historyFile, clock.history());
  if (!s.mapsFile.empty()) testing::writeText(s.mapsFile, curlBefore ? "before" : curlMapped() ? "yes" : "no");
  if (failed) std::_Exit(4);
}

std::vector<std::string> logMessages(const testing::scratchDir& scratch) {
  std::istringstream in(testing::readText(scratch.dataDir() + "/agent.log"));
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);) {
    const std::size_t start = line.find("  ");
    if (start != std::string::npos) messages.push_back(line.substr(start + 2));
  }
  return messages;
}

long count(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::count_if(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

std::vector<double> gaps(const std::vector<double>& times) {
  std::vector<double> between;
  for (std::size_t i = 1; i < times.size(); ++i) between.push_back(times[i] - times[i - 1]);
  return between;
}

class AgentLoop : public ::testing::Test {
 protected:
  void setConnected(bool enabled, const std::function<void(state&)>& more = {}) {
    ASSERT_FALSE(saveState(commandDataDirectory(), [&](state& s) {
      s.Enabled = enabled;
      s.ChangedAt = unixNow() - 1;
      if (more) more(s);
    }));
  }
  void lapseWhilePushesFail(const agentPacing& pacing);
  void retryAfterKeptAcrossARestart(int period, nanoseconds restartAfter);
  std::string configPath() const { return scratch.path() + "/home/.config/tavrel-wl/config.ini"; }
  std::string configFor(const std::string& url, int period = 300, const std::string& extra = "") const {
    return "url=" + url + "\ntoken=" + token + "\nperiod_seconds=" + std::to_string(period) + "\n" + extra;
  }
  void configure(const std::string& text) { testing::writeText(configPath(), text); }
  // A step that rewrites the configuration.
  std::function<void(testing::drivenClock&)> reconfigure(const std::string& text) {
    const std::string path = configPath();
    return [path, text](testing::drivenClock&) { testing::writeText(path, text); };
  }
  // A stand-in server whose present is the agent's wall clock.
  testing::standinServer server(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--token", token, "--clock-file", scratch.file("clock")});
    return testing::standinServer(args);
  }
  // Runs the scenario; the agent's times of the pushes the server saw.
  std::vector<double> run(scenario s, const testing::standinServer* seen = nullptr) {
    s.clockFile = scratch.file("clock");
    s.historyFile = scratch.file("history");
    EXPECT_EQ(testing::runAsUser(scratch, runScenario, &s), 0);
    std::vector<double> times;
    if (seen == nullptr) return times;
    const std::string history = testing::readText(s.historyFile);
    for (const auto& request : seen->requests()) {
      if (request["peer"] == "127.0.0.1") {
        times.push_back(testing::drivenClock::agentTimeAt(history, request["time"].get<double>()));
      }
    }
    return times;
  }
  std::vector<std::string> messages() const { return logMessages(scratch); }
  std::string log() const { return testing::readText(scratch.dataDir() + "/agent.log"); }

  testing::scratchDir scratch;
};

// The heartbeat is there from the start, before the first tick, and an
// orderly stop takes it away, so that status follows the agent at once. It
// beats in the session's runtime directory: an idle agent leaves the state
// file, on the disk, as it was.
TEST_F(AgentLoop, DisconnectedHostGetsHeartbeatsOnlyFromStartToStop) {
  const testing::standinServer server = this->server();
  setConnected(false);
  configure("url=" + server.url() + "\n");  // no token: reading it would log an ERROR
  const std::string early = scratch.file("state-early"), atHalf = scratch.file("state-at-half");
  const std::string beatAtHalf = scratch.file("beat-at-half");
  const std::string statePath = scratch.dataDir() + "/state.json";
  scenario s{agentPacing{}, 600s};
  s.steps.emplace_back(30s, [=](testing::drivenClock&) { testing::writeText(early, testing::readText(statePath)); });
  s.steps.emplace_back(300s, [=](testing::drivenClock&) {
    testing::writeText(atHalf, testing::readText(statePath));
    testing::writeText(beatAtHalf, std::to_string(loadState(commandDataDirectory()).AgentAlive));
  });
  EXPECT_EQ(run(s, &server), std::vector<double>{});
  EXPECT_EQ(messages(), (std::vector<std::string>{"INFO   agente iniciado v1.1.0", "INFO   agente encerrando"}));
  EXPECT_GT(std::stoll(testing::readText(beatAtHalf)), unixNow() + 250);  // the agent's own wall clock, 300 s on
  EXPECT_EQ(testing::readText(atHalf), testing::readText(early));
  const state record = loadState(commandDataDirectory());
  EXPECT_EQ(record.AgentAlive, 0);
  EXPECT_FALSE(record.Enabled);
}

// The agent watches the state file for a command's writing: its own
// heartbeat, written at every tick, does not wake it again, while a command's
// push between two ticks is taken up before the next one.
TEST_F(AgentLoop, OnlyAnotherProcessWritingTheStateFileWakesTheAgent) {
  const testing::standinServer server = this->server();
  setConnected(false);
  configure(configFor(server.url()));
  const std::string seen = scratch.file("seen");
  scenario s{agentPacing{}, 530s};
  s.steps.emplace_back(295s, [=](testing::drivenClock& clock) {
    testing::writeText(seen, std::to_string(clock.descriptorWakes()));
    const std::int64_t now = clock.wallNow();
    ASSERT_FALSE(saveState(commandDataDirectory(), [now](state& record) {
      record.Enabled = true;
      record.ChangedAt = now;
      record.LastPushAt = now;
      record.LastPushEnd = "ok";
      record.V4 = pushResult{true, "127.0.0.1", "clientes", "", now + 3600, ""};
    }));
  });
  s.steps.emplace_back(296s, [=](testing::drivenClock& clock) {
    const state record = loadState(commandDataDirectory());
    testing::writeText(seen, testing::readText(seen) + " " + std::to_string(record.NextPushAt - clock.wallNow()));
  });
  s.steps.emplace_back(525s, [=](testing::drivenClock& clock) {
    testing::writeText(seen, testing::readText(seen) + " " + std::to_string(clock.descriptorWakes()));
  });
  EXPECT_EQ(run(s, &server), std::vector<double>{}) << log();
  std::istringstream in(testing::readText(seen));
  int wakesBefore = -1, plannedIn = -1, wakesAfter = -1;
  in >> wakesBefore >> plannedIn >> wakesAfter;
  EXPECT_EQ(wakesBefore, 0);
  EXPECT_GE(plannedIn, 239);  // a renewal of the command's push, within its window
  EXPECT_LE(plannedIn, 301);
  EXPECT_EQ(wakesAfter, 0);
}

// With nothing on record, the agent pushes at once (at the latest at its first
// tick, on a host without a route); its first renewal falls anywhere in the
// period after that push (never within the spacing), and each later one at
// four fifths of the period to the whole of it after the one before: hosts
// that once pushed together spread.
TEST_F(AgentLoop, ANewlyConnectedHostPushesAtOnceThenRenewsSpreadOverThePeriod) {
  const testing::standinServer server = this->server();
  setConnected(true);
  configure(configFor(server.url()));
  const std::vector<double> pushes = run({agentPacing{}, 700s}, &server);
  ASSERT_GE(pushes.size(), 3u) << log();
  EXPECT_LE(pushes[0], 10.0);
  const std::vector<double> between = gaps(pushes);
  EXPECT_GE(between[0], 29.9);
  EXPECT_LE(between[0], 300.1);
  for (std::size_t i = 1; i < between.size(); ++i) {
    EXPECT_GE(between[i], 239.9) << i;  // to the microsecond the clock's history keeps
    EXPECT_LE(between[i], 300.1) << i;
  }
  const auto logged = messages();
  EXPECT_EQ(count(logged, "INFO   push v4 OK ip=127.0.0.1 list=clientes"), static_cast<long>(pushes.size()));
  EXPECT_EQ(count(logged, "INFO   push v6 OK ip=::1"), static_cast<long>(pushes.size()));
  const state record = loadState(commandDataDirectory());
  EXPECT_TRUE(record.V4->OK);
  EXPECT_EQ(record.LastPushEnd, "ok");
  EXPECT_EQ(record.NextPushAt, 0);  // cleared with the heartbeat
}

// A recent success on record (the agent restarted, or a person's once) is
// the agent's last push: it is not pushed again at the start, and its first
// renewal falls anywhere in the agent's first period.
TEST_F(AgentLoop, ARecentPushOnRecordIsRenewedWithinTheFirstPeriod) {
  const testing::standinServer server = this->server();
  const std::int64_t pushedAt = unixNow() - 100;
  setConnected(true, [&](state& s) {
    s.LastPushAt = pushedAt;
    s.LastPushEnd = "ok";
    s.V4 = pushResult{true, "127.0.0.1", "clientes", "", pushedAt + 3600, ""};
  });
  configure(configFor(server.url()));
  const std::vector<double> pushes = run({agentPacing{}, 400s}, &server);
  ASSERT_GE(pushes.size(), 1u) << log();
  EXPECT_LE(pushes[0], 300.1);
  for (const double gap : gaps(pushes)) EXPECT_GE(gap, 239.9);
  EXPECT_EQ(count(messages(), "INFO   push v4 OK"), static_cast<long>(pushes.size()));
}

// A push made by a command while the agent runs moves the agent's next
// renewal into the renewal window after it, instead of bringing a second
// push right after it; and the time the agent announces is the second its
// push really comes.
TEST_F(AgentLoop, ACommandsPushMovesTheNextRenewalAndTheAnnouncedTimeIsKept) {
  const testing::standinServer server = this->server();
  setConnected(true);
  configure(configFor(server.url()));
  const std::string announced = scratch.file("announced");
  scenario s{agentPacing{}, 600s};
  s.steps.emplace_back(100s, [](testing::drivenClock& clock) {
    const std::int64_t now = clock.wallNow();
    (void)saveState(commandDataDirectory(), [now](state& record) {
      record.LastPushAt = now;
      record.LastPushEnd = "ok";
      record.V4 = pushResult{true, "127.0.0.1", "clientes", "", now + 3600, ""};
    });
  });
  // After the next tick: the agent's time of the push it announces.
  s.steps.emplace_back(111s, [announced](testing::drivenClock& clock) {
    const state record = loadState(commandDataDirectory());
    const double at = static_cast<double>(record.NextPushAt - clock.wallNow()) +
                      std::chrono::duration<double>(clock.bootNow()).count();
    testing::writeText(announced, std::to_string(at));
  });
  const std::vector<double> pushes = run(s, &server);
  ASSERT_GE(pushes.size(), 2u) << log();
  EXPECT_LE(pushes[0], 10.0);
  // The agent's own first renewal may come before the command's push; the
  // one after it renews the command's, not the agent's own.
  const auto after = std::find_if(pushes.begin(), pushes.end(), [](double at) { return at >= 100.0; });
  ASSERT_NE(after, pushes.end()) << log();
  EXPECT_GE(*after, 339.9);
  EXPECT_LE(*after, 400.1);
  EXPECT_NEAR(std::stod(testing::readText(announced)), *after, 1.0);
}

// The agent paces itself on the boot clock: setting the wall clock back an
// hour holds no push back, setting it forward a day brings none early (the
// entries here outlast the day); the heartbeat follows the wall clock as set.
TEST_F(AgentLoop, ThePeriodHoldsWhenTheWallClockJumps) {
  const testing::standinServer server = this->server({"--ttl", "200000"});
  setConnected(true);
  configure(configFor(server.url()));
  const std::string beats = scratch.file("beats");
  const std::string statePath = scratch.dataDir() + "/state.json";
  const auto noteBeat = [beats, statePath](testing::drivenClock& clock) {
    state record;
    (void)decodeState(testing::readText(statePath), record);
    testing::writeText(beats, testing::readText(beats) + std::to_string(record.AgentAlive - clock.wallNow()) + "\n");
  };
  scenario s{agentPacing{}, 1300s};
  s.steps.emplace_back(150s, [](testing::drivenClock& clock) { clock.shiftWall(-1h); });
  s.steps.emplace_back(165s, noteBeat);
  s.steps.emplace_back(750s, [](testing::drivenClock& clock) { clock.shiftWall(25h); });
  s.steps.emplace_back(765s, noteBeat);
  const std::vector<double> pushes = run(s, &server);
  ASSERT_GE(pushes.size(), 4u) << log();
  const std::vector<double> between = gaps(pushes);
  EXPECT_GE(between[0], 29.9);
  EXPECT_LE(between[0], 300.1);
  for (std::size_t i = 1; i < between.size(); ++i) {
    EXPECT_GE(between[i], 239.9) << i;
    EXPECT_LE(between[i], 300.1) << i;
  }
  // Each heartbeat, a tick after the jump, is the wall clock as it then stood.
  std::istringstream offsets(testing::readText(beats));
  for (std::int64_t offset; offsets >> offset;) EXPECT_LE(std::abs(offset), 15) << testing::readText(beats);
}

// Pushes nobody answers are retried after 15 to 30 s, then 30 to 60 s, plus
// the exchange's time limit that each waited out.
TEST_F(AgentLoop, UnansweredPushesAreRetriedSoonerAndSoonerLess) {
  const testing::standinServer server = this->server();
  setConnected(true);
  configure(configFor(server.url("/update.php?drop=1")));
  const std::vector<double> between = gaps(run({agentPacing{}, 200s}, &server));
  ASSERT_GE(between.size(), 2u) << log();
  EXPECT_GE(between[0], 15.0);
  EXPECT_LE(between[0], 30.0 + 10);
  EXPECT_GE(between[1], 30.0);
  EXPECT_LE(between[1], 60.0 + 10);
  EXPECT_GE(count(messages(), "INFO   nova tentativa após falha — renovando"), 2);
  const state record = loadState(commandDataDirectory());
  EXPECT_EQ(record.FailedPushes, static_cast<std::int64_t>(between.size()) + 1);
  EXPECT_EQ(record.LastPushEnd, "unanswered");
  EXPECT_GT(record.FailingSince, 0);
}

// A push that could not be sent (a token no header may carry) is no outage:
// it waits for the period, or for the configuration to change.
TEST_F(AgentLoop, APushThatCouldNotBeSentWaitsForAChangedConfiguration) {
  const testing::standinServer server = this->server();
  setConnected(true);
  configure("url=" + server.url() + "\ntoken=bad\x01token\nperiod_seconds=300\n");
  scenario s{agentPacing{}, 200s};
  s.steps.emplace_back(100s, reconfigure(configFor(server.url())));
  const std::vector<double> pushes = run(s, &server);
  const auto logged = messages();
  EXPECT_EQ(count(logged, "WARN   push falhou: v4=Post"), 1) << log();
  EXPECT_EQ(count(logged, "INFO   nova tentativa após falha"), 0);
  EXPECT_EQ(count(logged, "INFO   configuração mudou — renovando"), 1);
  ASSERT_EQ(pushes.size(), 1u);  // the bad token never went out
  EXPECT_GE(pushes[0], 100.0);
  EXPECT_LE(pushes[0], 110.0);
}

// A server that refuses the token is waited on for the period, but a token
// fixed meanwhile is tried at the next tick.
TEST_F(AgentLoop, AFixedTokenIsTriedAtTheNextTick) {
  const testing::standinServer server = this->server();
  setConnected(true);
  configure("url=" + server.url() + "\ntoken=wrong\nperiod_seconds=300\n");
  scenario s{agentPacing{}, 200s};
  s.steps.emplace_back(61s, reconfigure(configFor(server.url())));
  const std::vector<double> pushes = run(s, &server);
  ASSERT_EQ(pushes.size(), 2u) << log();
  EXPECT_GE(pushes[1], 61.0);
  EXPECT_LE(pushes[1], 71.0);
  EXPECT_EQ(count(messages(), "INFO   configuração mudou — renovando"), 1);
  EXPECT_TRUE(loadState(commandDataDirectory()).V4->OK);
}

// A new period re-plans the next renewal at once: the state file announces
// it within a tick of the edit.
TEST_F(AgentLoop, ANewPeriodIsPlannedWithinATick) {
  const testing::standinServer server = this->server({"--ttl", "86400"});
  setConnected(true);
  configure(configFor(server.url(), 300));
  const std::string statePath = scratch.dataDir() + "/state.json";
  const std::string seen = scratch.file("seen");
  scenario s{agentPacing{}, 100s};
  s.steps.emplace_back(50s, reconfigure(configFor(server.url(), 3600)));
  s.steps.emplace_back(61s, [=](testing::drivenClock&) { testing::writeText(seen, testing::readText(statePath)); });
  run(s, &server);
  state record;
  ASSERT_TRUE(decodeState(testing::readText(seen), record));
  // The push came within the first 10 s; the next one renews it within the hour's window.
  EXPECT_GE(record.NextPushAt - record.LastPushAt, 2880);
  EXPECT_LE(record.NextPushAt - record.LastPushAt, 3601);
}

// Entries shorter than the period are renewed before they lapse, never
// closer together than minSpacing.
TEST_F(AgentLoop, ShortLeasesAreRenewedBeforeTheyLapse) {
  const testing::standinServer server = this->server({"--ttl", "60"});
  setConnected(true);
  configure(configFor(server.url()));
  const std::vector<double> pushes = run({agentPacing{}, 300s}, &server);
  ASSERT_GE(pushes.size(), 5u) << log();
  for (std::size_t i = 1; i < pushes.size(); ++i) {
    EXPECT_LT(pushes[i], pushes[i - 1] + 60) << i;  // before the lapse
    EXPECT_GE(pushes[i] - pushes[i - 1], 29.5) << i;
  }
  EXPECT_GE(count(messages(), "INFO   acesso expira antes da próxima renovação — renovando"), 4);
}

// Entries that all expired (here, sooner than the spacing allows a renewal)
// are renewed at the first tick that may.
TEST_F(AgentLoop, ExpiredEntriesAreRenewedAtOnce) {
  const testing::standinServer server = this->server({"--ttl", "5"});
  setConnected(true);
  configure(configFor(server.url()));
  const std::vector<double> pushes = run({agentPacing{}, 100s}, &server);
  ASSERT_GE(pushes.size(), 2u) << log();
  EXPECT_GE(pushes[1] - pushes[0], 29.5);
  EXPECT_LE(pushes[1] - pushes[0], 41.0);
  EXPECT_GE(count(messages(), "INFO   acesso expirou — renovando"), 1);
}

// The server's own time: with this host's clock far off the server's, the
// entries of 600 s are renewed once a period of 300 s, never told lapsed,
// and shown with the minutes the server grants.
class AgentLoopOffTheServersClock : public AgentLoop, public ::testing::WithParamInterface<int> {};

TEST_P(AgentLoopOffTheServersClock, RenewsOncePerPeriod) {
  const testing::standinServer server = this->server({"--ttl", "600"});
  const std::string events = scratch.file("events");
  const std::string hook = scratch.file("hook.sh");
  testing::writeText(hook, "#!/bin/sh\necho \"$1\" >> " + events + "\n");
  ::chmod(hook.c_str(), 0755);
  setConnected(true);
  configure(configFor(server.url(), 300, "hook=" + hook + "\n"));
  scenario s{agentPacing{}, 1000s};
  s.serverAhead = std::chrono::seconds(GetParam());
  const std::vector<double> pushes = run(s, &server);
  // At the start, the first renewal anywhere in the first period, then one
  // within each period's renewal window: never sooner.
  ASSERT_GE(pushes.size(), 4u) << log();
  ASSERT_LE(pushes.size(), 5u) << log();
  const std::vector<double> between = gaps(pushes);
  EXPECT_GE(between[0], 30.0 - 1);
  EXPECT_LE(between[0], 300.0 + 1);
  for (std::size_t i = 1; i < between.size(); ++i) {
    EXPECT_GE(between[i], 240.0 - 1) << i;
    EXPECT_LE(between[i], 300.0 + 1) << i;
  }
  EXPECT_EQ(testing::readText(events), "liberado\n");
  // As status counts it, right after the last push: what the server granted.
  const state record = loadState(commandDataDirectory());
  EXPECT_EQ(minutesUntil(judge(record, record.LastPushAt * 1'000'000'000LL).latestHeld, record.LastPushAt), 10);
}

// This host 570 s or two hours ahead of the server, or behind it.
INSTANTIATE_TEST_SUITE_P(Offsets, AgentLoopOffTheServersClock, ::testing::Values(-570, 570, -7200, 7200));

// A server that sends no Date, and this host's clock 590 s ahead of it:
// each entry of 600 s seems to lapse 10 s after its answer. That is taken
// for what it is, clocks that disagree: renewal keeps to the period, no
// lapse is told, and the log says it once; status says it while it lasts.
TEST_F(AgentLoop, ClocksThatDisagreeWithoutTheServersDateKeepToThePeriod) {
  const testing::standinServer server = this->server({"--ttl", "600"});
  setConnected(true);
  configure(configFor(server.url("/update.php?nodate=1"), 300));
  scenario s{agentPacing{}, 1000s};
  s.serverAhead = -590s;
  const std::vector<double> pushes = run(s, &server);
  ASSERT_GE(pushes.size(), 4u) << log();
  ASSERT_LE(pushes.size(), 5u) << log();
  const std::vector<double> between = gaps(pushes);
  for (std::size_t i = 1; i < between.size(); ++i) EXPECT_GE(between[i], 240.0 - 1) << i << log();
  const std::vector<std::string> said = messages();
  EXPECT_EQ(count(said, "WARN   acesso expirou"), 0) << log();
  EXPECT_EQ(count(said, "WARN   o relógio deste host e o do servidor discordam: por este relógio, a entrada que o "
                        "servidor deu vence 10 s depois da resposta"),
            1)
      << log();
  EXPECT_EQ(count(said, "INFO   push v4 OK ip=127.0.0.1 list=clientes expira=incerta"),
            static_cast<long>(pushes.size()));
  const state record = loadState(commandDataDirectory());
  const std::string shown = statusText(record, record.LastPushAt * 1'000'000'000LL, configPath(), false, false);
  EXPECT_NE(shown.find("IPv4:    127.0.0.1 (expiração incerta: relógios em desacordo) lista=clientes\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\nrelógio: o relógio deste host e o do servidor discordam"), std::string::npos) << shown;
}

// A server that answered 503 with Retry-After: 120 is not called again
// before it asked, by the agent that got the answer or by one started
// after it, also when the restart comes a period or more after the answer;
// and it is called soon after.
void AgentLoop::retryAfterKeptAcrossARestart(int period, nanoseconds restartAfter) {
  const testing::standinServer server = this->server();
  setConnected(true);
  configure(configFor(server.url("/update.php?status=503&retry_after=120&body=ocupado"), period));
  ASSERT_EQ(run({agentPacing{}, restartAfter}, &server).size(), 1u) << log();
  const std::int64_t refusedAt = loadState(commandDataDirectory()).LastPushAt;
  // Started again where the first run's time ended, until just after the
  // latest call back.
  scenario restarted{agentPacing{}, 150s - restartAfter + 30s};
  restarted.startLater = restartAfter;
  const std::vector<double> pushes = run(restarted, &server);
  ASSERT_EQ(pushes.size(), 2u) << log() << ::testing::PrintToString(pushes);
  const std::int64_t calledAgainAt = loadState(commandDataDirectory()).LastPushAt;
  EXPECT_GE(calledAgainAt - refusedAt, 120) << log();
  EXPECT_LE(calledAgainAt - refusedAt, 150 + 1) << log();
}

TEST_F(AgentLoop, ARetryAfterIsKeptAcrossARestart) { retryAfterKeptAcrossARestart(300, 20s); }

TEST_F(AgentLoop, ARetryAfterIsKeptAcrossARestartMoreThanAPeriodLater) { retryAfterKeptAcrossARestart(60, 70s); }

// A Retry-After longer than the period is honoured too.
TEST_F(AgentLoop, ARetryAfterLongerThanThePeriodIsWaited) {
  const testing::standinServer server = this->server();
  setConnected(true);
  configure(configFor(server.url("/update.php?status=503&retry_after=900&body=ocupado"), 300));
  const std::vector<double> pushes = run({agentPacing{}, 1200s}, &server);
  ASSERT_GE(pushes.size(), 2u) << log();
  EXPECT_GE(pushes[1] - pushes[0], 900.0);
  EXPECT_LE(pushes[1] - pushes[0], 900.0 * 1.2 + 1);
}

// When the entries of the last success lapse while pushes fail, the hook is
// told once, and a restarted agent does not tell it again: whether a tick
// finds the lapse first, or a push that was under way when it came.
void AgentLoop::lapseWhilePushesFail(const agentPacing& pacing) {
  const testing::standinServer server = this->server({"--ttl", "100"});
  const std::string events = scratch.file("events");
  const std::string hook = scratch.file("hook.sh");
  testing::writeText(hook, "#!/bin/sh\necho \"$1 $TAVREL_WL_EXPIRES_AT [$TAVREL_WL_ERROR]\" >> " + events + "\n");
  ::chmod(hook.c_str(), 0755);
  setConnected(true);
  configure(configFor(server.url(), 300, "hook=" + hook + "\n"));
  scenario s{pacing, 400s};
  s.steps.emplace_back(20s, reconfigure(configFor("http://127.0.0.1:1/update.php", 300, "hook=" + hook + "\n")));
  run(s, &server);
  run({pacing, 60s});  // a restart finds the lapse told
  const std::string told = testing::readText(events);
  EXPECT_EQ(told.rfind("liberado ", 0), 0u) << told;
  EXPECT_NE(told.find("\nfalhou "), std::string::npos) << told;
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 3) << told;
  const std::size_t lapse = told.find("\nexpirou ");
  ASSERT_NE(lapse, std::string::npos) << told;
  EXPECT_NE(told.find("[v4=Post \"http://127.0.0.1:1/update.php\": conexão recusada; v6=", lapse), std::string::npos)
      << told;
  EXPECT_EQ(count(messages(), "WARN   acesso expirou às "), 1) << log();
  EXPECT_NE(loadState(commandDataDirectory()).ToldAt, 0);
}

TEST_F(AgentLoop, ALapseWhilePushesFailIsToldOnce) { lapseWhilePushesFail(agentPacing{}); }

// With no tick between, the lapse is found by the retry that the plan wakes
// the agent for once the entry ran out.
TEST_F(AgentLoop, ALapseFoundByAPushIsToldOnce) {
  agentPacing untickedPacing;
  untickedPacing.tick = std::chrono::hours(1);
  lapseWhilePushesFail(untickedPacing);
}

// A state file damaged under a connected agent: renewal goes on, the agent
// writes back what it knew and keeps the damaged file, logs it once, and
// the channels are told it failed, and told again once a push mends it.
TEST_F(AgentLoop, ADamagedStateFileIsKeptToldAndWrittenBackWhileRenewalGoesOn) {
  const testing::standinServer server = this->server();
  const std::string events = scratch.file("events");
  const std::string hook = scratch.file("hook.sh");
  testing::writeText(hook, "#!/bin/sh\necho \"$1 [$TAVREL_WL_ERROR]\" >> " + events + "\n");
  ::chmod(hook.c_str(), 0755);
  setConnected(true);
  configure(configFor(server.url(), 300, "hook=" + hook + "\n"));
  const std::string path = scratch.dataDir() + "/state.json";
  scenario s{agentPacing{}, 700s};
  s.steps.emplace_back(20s, [path](testing::drivenClock&) { testing::writeText(path, "{\"enabled\": tru"); });
  const std::vector<double> pushes = run(s, &server);
  // The first at the start, then one a period, whatever the file held.
  ASSERT_GE(pushes.size(), 3u) << log();
  const std::string damage = "estado danificado: JSON inválido perto do byte 16; guardado em state.json.danificado";
  EXPECT_EQ(count(messages(), "ERROR  " + damage), 1) << log();
  EXPECT_EQ(testing::readText(path + ".danificado"), "{\"enabled\": tru");
  EXPECT_EQ(testing::readText(events), "liberado []\nfalhou [estado danificado: JSON inválido perto do byte 16]\n"
                                       "liberado []\n");
  const state record = loadState(commandDataDirectory());
  EXPECT_TRUE(record.Enabled);
  EXPECT_EQ(record.Damage, "");  // a push since mended it
  ASSERT_TRUE(record.V4.has_value());
  EXPECT_TRUE(record.V4->OK);
}

// A command's push that the server refused, and a configuration mended
// before the agent took that push up: the agent cannot know the URL and token
// the command used, only that the file changed since, and the next tick
// pushes.
TEST_F(AgentLoop, AFixMadeBeforeACommandsRefusedPushWasTakenUpIsSeen) {
  const testing::standinServer server = this->server();
  setConnected(true);
  configure(configFor(server.url()));
  const std::string path = configPath();
  const std::string url = server.url();
  scenario s{agentPacing{}, 200s};
  s.steps.emplace_back(100s, [path, url](testing::drivenClock& clock) {
    testing::writeText(path, "url=" + url + "\ntoken=wrong\nperiod_seconds=300\n");
    config used;
    (void)loadConfigFrom(path, used);
    const std::int64_t now = clock.wallNow();
    (void)saveState(commandDataDirectory(), [&](state& record) {
      record.LastPushAt = now;
      record.LastPushEnd = "refused";
      record.V4 = pushResult{false, "", "", "", 0, "HTTP 403: no"};
      record.V4End = "refused";
      record.ConfigStamp = used.stamp;
    });
    // Mended at once, before the agent has seen the command's push.
    testing::writeText(path, "url=" + url + "\ntoken=" + token + "\nperiod_seconds=300\n");
  });
  const std::vector<double> pushes = run(s, &server);
  // The agent's own first renewal may come before the command's push.
  const std::vector<double> after(std::find_if(pushes.begin(), pushes.end(), [](double at) { return at >= 100.0; }),
                                  pushes.end());
  ASSERT_EQ(after.size(), 1u) << log();
  EXPECT_LE(after[0], 111.0);  // the next tick, not a period after the refusal
  EXPECT_EQ(count(messages(), "INFO   configuração mudou — renovando"), 1) << log();
}

// A push child that cannot be started fails that cycle, with its cause, and
// is tried again at the next tick; the agent never pushes itself, so libcurl
// is never loaded into it.
TEST_F(AgentLoop, APushChildThatCannotStartIsToldAndTriedAgain) {
  const testing::standinServer server = this->server();
  setConnected(true);
  configure(configFor(server.url()));
  scenario s{agentPacing{}, 35s};
  const std::string tries = scratch.file("tries");
  s.pacing.spawnPush = [tries](const childLaunch&, childProcess&) -> error {
    testing::writeText(tries, testing::readText(tries) + "x");
    return "fork: resource temporarily unavailable";
  };
  s.mapsFile = scratch.file("maps");
  const std::vector<double> pushes = run(s, &server);
  EXPECT_TRUE(pushes.empty());
  // At each of the three ticks, and at the start where a default route exists.
  EXPECT_GE(testing::readText(tries).size(), 3u);
  EXPECT_EQ(count(messages(), "WARN   não foi possível iniciar o push: fork: resource temporarily unavailable"), 1)
      << log();
  // Seen only where the test runs in a process of its own, as under ctest.
  EXPECT_NE(testing::readText(s.mapsFile), "yes");
  EXPECT_FALSE(loadState(commandDataDirectory()).V4.has_value());
}

// A server that refuses is waited on as a renewal: no retry at the next
// tick, none before four fifths of the period.
TEST_F(AgentLoop, ARefusedPushIsNotRetriedBeforeItsRenewalWindow) {
  const testing::standinServer server = this->server();
  setConnected(true);
  configure(configFor(server.url("/update.php?status=500&body=fora")));
  const std::vector<double> pushes = run({agentPacing{}, 235s}, &server);
  EXPECT_EQ(pushes.size(), 1u) << log();
  const auto logged = messages();
  EXPECT_EQ(count(logged, "WARN   push falhou: v4=HTTP 500: fora"), 1);
  EXPECT_EQ(loadState(commandDataDirectory()).LastPushEnd, "refused");
}

// A configuration error is logged when it appears, again only after an hour,
// and the first push comes as soon as it is mended.
TEST_F(AgentLoop, AConfigurationErrorIsLoggedWithoutFloodingUntilMended) {
  const testing::standinServer server = this->server();
  setConnected(true);
  configure("url=" + server.url() + "\n");
  scenario s{agentPacing{}, 8025s};  // its renewal comes 30 s after its push at the soonest
  s.steps.emplace_back(8000s, reconfigure(configFor(server.url())));
  const std::vector<double> pushes = run(s, &server);
  const auto logged = messages();
  EXPECT_EQ(count(logged, "ERROR  config: config.ini: token vazio"), 3);  // at 0, 1 h and 2 h
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_GE(pushes[0], 8000.0);
  EXPECT_LE(pushes[0], 8010.0);
  // The first push comes after the errors (a host without Landlock logs a line of its own before it).
  const auto startsWith = [](std::string_view prefix) {
    return [prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; };
  };
  const auto pushed = std::find_if(logged.begin(), logged.end(), startsWith("INFO   push v4 OK"));
  const auto lastError = std::find_if(logged.rbegin(), logged.rend(), startsWith("ERROR  config:"));
  ASSERT_NE(pushed, logged.end()) << log();
  ASSERT_NE(lastError, logged.rend()) << log();
  EXPECT_GT(pushed - logged.begin(), logged.rend() - lastError - 1) << log();
}

// A stop during a push abandons it at once: its child is killed and nothing
// of it is recorded.
TEST_F(AgentLoop, AStopDuringAPushAbandonsIt) {
  const testing::standinServer server = this->server();
  setConnected(true);
  configure(configFor(server.url("/update.php?delay=5")));
  scenario s{agentPacing{}, 3600s};
  s.alongside = [&server](cancellation& stop) {
    // Once the request is at the server, in real time.
    for (int i = 0; i < 1000 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    stop.trigger();
  };
  const auto start = std::chrono::steady_clock::now();
  run(s, &server);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(messages(), (std::vector<std::string>{"INFO   agente iniciado v1.1.0", "INFO   agente encerrando"}));
  EXPECT_FALSE(loadState(commandDataDirectory()).V4.has_value());
}

// A push whose outcome finds the state file locked by another process is not
// lost: it is written at a later tick, and its event told then, once.
TEST_F(AgentLoop, APushTheStateFileCouldNotTakeIsSavedLaterAndToldOnce) {
  const testing::standinServer server = this->server();
  const std::string events = scratch.file("events");
  const std::string hook = scratch.file("hook.sh");
  testing::writeText(hook, "#!/bin/sh\necho \"$1\" >> " + events + "\n");
  ::chmod(hook.c_str(), 0755);
  setConnected(true);
  configure(configFor(server.url("/update.php?delay=0.5"), 300, "hook=" + hook + "\n"));
  const std::string data = scratch.dataDir();
  const std::string agentLog = data + "/agent.log";
  scenario s{agentPacing{}, 100s};
  s.alongside = [&server, data, agentLog](cancellation&) {
    // Hold the data directory's lock from the moment the request is out until
    // the agent has said that it could not write the push down.
    for (int i = 0; i < 1000 && server.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
    const int dir = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::flock(dir, LOCK_EX);
    for (int i = 0; i < 2000 && testing::readText(agentLog).find("push feito, mas") == std::string::npos; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ::close(dir);
  };
  run(s, &server);
  const auto logged = messages();
  EXPECT_EQ(count(logged, "ERROR  push feito, mas não foi possível gravar o estado: o diretório de dados "), 1)
      << log();
  EXPECT_EQ(count(logged, "INFO   estado gravado: push das "), 1) << log();
  EXPECT_EQ(testing::readText(events), "liberado\n");
  const state record = loadState(commandDataDirectory());
  ASSERT_TRUE(record.V4.has_value());
  EXPECT_TRUE(record.V4->OK);
}

// The monitor is pinged after every push; a failure is logged once per
// change, never with the monitor's URL, and its coming back once.
TEST_F(AgentLoop, AFailingMonitorIsLoggedOncePerChangeAndNeverByItsUrl) {
  const testing::standinServer server = this->server();
  const testing::standinServer monitor = this->server();
  setConnected(true);
  const std::string failing = "monitor=" + monitor.url("/ping/secret-uuid?status=500") + "\n";
  const std::string working = "monitor=" + monitor.url("/ping/secret-uuid?status=200") + "\n";
  configure(configFor(server.url(), 300, failing));
  scenario s{agentPacing{}, 1000s};
  s.steps.emplace_back(500s, reconfigure(configFor(server.url(), 300, working)));
  const std::vector<double> pushes = run(s, &server);
  ASSERT_GE(pushes.size(), 4u) << log();
  EXPECT_EQ(monitor.requests().size(), pushes.size());
  const auto logged = messages();
  EXPECT_EQ(count(logged, "WARN   monitor: falhou (HTTP 500)"), 1) << log();
  EXPECT_EQ(count(logged, "INFO   monitor: ok"), 1) << log();
  EXPECT_EQ(log().find("secret-uuid"), std::string::npos);
}

// A hook that would be refused is told when the configuration names it, not
// only at the first event, which is the moment it was needed.
TEST_F(AgentLoop, ARefusedHookIsToldAsSoonAsTheConfigurationNamesIt) {
  setConnected(false);
  const std::string hook = scratch.file("hook.sh");
  testing::writeText(hook, "#!/bin/sh\n");
  ::chmod(hook.c_str(), 0777);
  setConnected(true, [](state& s) {
    s.LastPushAt = unixNow() - 10;
    s.LastPushEnd = "ok";
    s.V4 = pushResult{true, "127.0.0.1", "", "", unixNow() + 3600, ""};
  });
  configure(configFor("http://127.0.0.1:1/update.php", 300, "hook=" + hook + "\n"));
  // A tick passes; the renewal comes no sooner than 30 s after that push.
  run({agentPacing{}, 15s});
  const std::string refusal =
      "WARN   hook recusado: " + hook + " pode ser alterado por outros usuários (corrija com: chmod go-w " + hook + ")";
  EXPECT_EQ(count(messages(), refusal), 1) << log();
  // At the first pass, before any push, which is when an event might need it.
  ASSERT_GE(messages().size(), 2u);
  EXPECT_EQ(messages()[1], refusal) << log();
}

}  // namespace
}  // namespace tavrel
