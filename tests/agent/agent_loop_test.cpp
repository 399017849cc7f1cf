#include "agent/agent_loop.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "files/local_time.h"
#include "files/state_file.h"
#include "support/scratch.h"
#include "support/standin.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
constexpr const char* token = "tok-agent-77";

// What the loop in the child does: how long it runs, at what pace, and
// optional changes of the configuration file on the way.
struct scenario {
  agentPacing pacing;
  std::chrono::milliseconds runFor;
  std::string configAfterHalf = {};  // written halfway when not empty
  std::string configAfterThreeQuarters = {};
  std::string configPath = {};
  std::string stateAtHalf = {};  // where the state file is copied halfway, when set
};

// The agent's pacing with a short tick and a low floor for the period.
agentPacing paced(std::chrono::milliseconds tick, std::chrono::seconds periodFloor = minimumPeriod) {
  agentPacing pacing;
  pacing.tick = tick;
  pacing.periodFloor = periodFloor;
  return pacing;
}

void runScenario(const void* context) {
  const auto& s = *static_cast<const scenario*>(context);
  const dataDirectory data{dataDir(), agentLockPatience};
  logger log = newLogger(data, false);
  cancellation stop;
  if (cancellation::manual(stop)) std::_Exit(3);
  std::thread loop([&] {
    std::string replacedBy;
    if (runLoop(stop, log, data, s.pacing, replacedBy)) std::_Exit(4);
  });
  std::this_thread::sleep_for(s.runFor / 2);
  if (!s.configAfterHalf.empty()) testing::writeText(s.configPath, s.configAfterHalf);
  if (!s.stateAtHalf.empty()) testing::writeText(s.stateAtHalf, testing::readText(data.statePath()));
  std::this_thread::sleep_for(s.runFor / 4);
  if (!s.configAfterThreeQuarters.empty()) testing::writeText(s.configPath, s.configAfterThreeQuarters);
  std::this_thread::sleep_for(s.runFor / 4);
  stop.trigger();
  loop.join();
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

// The times of the IPv4 requests the server saw, one per push.
std::vector<double> pushTimes(const testing::standinServer& server) {
  std::vector<double> times;
  for (const auto& request : server.requests()) {
    if (request["peer"] == "127.0.0.1") times.push_back(request["time"].get<double>());
  }
  return times;
}

std::vector<double> gaps(const std::vector<double>& times) {
  std::vector<double> between;
  for (std::size_t i = 1; i < times.size(); ++i) between.push_back(times[i] - times[i - 1]);
  return between;
}

class AgentLoop : public ::testing::Test {
 protected:
  void setConnected(bool enabled, std::int64_t lastPushAt = 0) {
    ASSERT_FALSE(saveState(commandDataDirectory(), [&](state& s) {
      s.Enabled = enabled;
      s.ChangedAt = unixNow() - 1;
      s.LastPushAt = lastPushAt;
    }));
  }
  std::string configPath() const { return scratch.path() + "/home/.config/tavrel-wl/config.ini"; }
  std::string configFor(const std::string& url, int period = 30, const std::string& extra = "") const {
    return "url=" + url + "\ntoken=" + token + "\nperiod_seconds=" + std::to_string(period) + "\n" + extra;
  }
  int run(scenario s) {
    s.configPath = configPath();
    return testing::runAsUser(scratch, runScenario, &s);
  }

  testing::scratchDir scratch;
};

// The heartbeat is there from the start, before the first tick, and an
// orderly stop takes it away, so that status follows the agent at once.
TEST_F(AgentLoop, DisconnectedHostGetsHeartbeatsOnlyFromStartToStop) {
  testing::standinServer server({"--token", token});
  setConnected(false);
  testing::writeText(configPath(), "url=" + server.url() + "\n");  // no token: reading it would log an ERROR
  scenario s{paced(10s), 600ms};
  s.stateAtHalf = scratch.file("state-at-half");
  ASSERT_EQ(run(s), 0);
  EXPECT_EQ(logMessages(scratch), (std::vector<std::string>{"INFO   agente iniciado v1.1.0", "INFO   agente encerrando"}));
  state running;
  ASSERT_TRUE(decodeState(testing::readText(s.stateAtHalf), running));
  EXPECT_GT(running.AgentAlive, unixNow() - 5);
  const state record = loadState(commandDataDirectory());
  EXPECT_EQ(record.AgentAlive, 0);
  EXPECT_FALSE(record.Enabled);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AgentLoop, ConnectedHostPushesAtTheFirstTickThenWaitsAPeriod) {
  testing::standinServer server({"--token", token});
  setConnected(true, unixNow());
  testing::writeText(configPath(), configFor(server.url()));
  ASSERT_EQ(run({paced(100ms), 1500ms}), 0);
  const auto messages = logMessages(scratch);
  EXPECT_EQ(count(messages, "INFO   push v4 OK ip=127.0.0.1 list=clientes"), 1);
  EXPECT_EQ(count(messages, "INFO   push v6 OK ip=::1"), 1);
  EXPECT_EQ(server.requests().size(), 2u);
  const state record = loadState(commandDataDirectory());
  EXPECT_TRUE(record.V4->OK);
  EXPECT_GT(record.GrantedUntil, unixNow() + 500);
  EXPECT_EQ(record.NextPushAt, 0);  // cleared with the heartbeat
}

// Pushes nobody answers are retried after retryBase, then twice that, each
// within its jitter, as the ticks allow.
TEST_F(AgentLoop, UnansweredPushesAreRetriedSoonerAndSoonerLess) {
  testing::standinServer server({"--token", token});
  setConnected(true);
  testing::writeText(configPath(), configFor(server.url("/update.php?drop=1")));
  scenario s{paced(20ms), 2000ms};
  s.pacing.retryBase = 300ms;
  ASSERT_EQ(run(s), 0);
  const std::vector<double> between = gaps(pushTimes(server));
  ASSERT_GE(between.size(), 2u);
  EXPECT_GE(between[0], 0.24);
  EXPECT_LE(between[0], 0.45);
  EXPECT_GE(between[1], 0.48);
  EXPECT_LE(between[1], 0.80);
  const auto messages = logMessages(scratch);
  EXPECT_GE(count(messages, "INFO   nova tentativa após falha — renovando"), 2);
  const state record = loadState(commandDataDirectory());
  EXPECT_EQ(record.FailedPushes, static_cast<std::int64_t>(between.size()) + 1);
  EXPECT_GT(record.FailingSince, 0);
}

// A push that could not be sent (a token no header may carry) is no outage:
// it waits for the period, or for the configuration to change.
TEST_F(AgentLoop, APushThatCouldNotBeSentWaitsForAChangedConfiguration) {
  testing::standinServer server({"--token", token});
  setConnected(true);
  testing::writeText(configPath(), "url=" + server.url() + "\ntoken=bad\x01token\nperiod_seconds=30\n");
  scenario s{paced(50ms), 1600ms};
  s.pacing.retryBase = 100ms;
  s.configAfterHalf = configFor(server.url());
  ASSERT_EQ(run(s), 0);
  const auto messages = logMessages(scratch);
  EXPECT_EQ(count(messages, "WARN   push falhou: v4=Post"), 1) << testing::readText(scratch.dataDir() + "/agent.log");
  EXPECT_EQ(count(messages, "INFO   nova tentativa após falha"), 0);
  EXPECT_EQ(count(messages, "INFO   configuração mudou — renovando"), 1);
  EXPECT_EQ(pushTimes(server).size(), 1u);  // the bad token never went out
}

// Entries shorter than the period are renewed before they lapse, never
// closer together than minSpacing.
TEST_F(AgentLoop, ShortLeasesAreRenewedBeforeTheyLapse) {
  testing::standinServer server({"--token", token, "--ttl", "3"});
  setConnected(true);
  testing::writeText(configPath(), configFor(server.url()));
  scenario s{paced(50ms), 5000ms};
  s.pacing.leaseMargin = 1s;
  s.pacing.minSpacing = 500ms;
  ASSERT_EQ(run(s), 0);
  const std::vector<double> times = pushTimes(server);
  ASSERT_GE(times.size(), 3u);
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_LT(times[i], static_cast<double>(static_cast<std::int64_t>(times[i - 1]) + 3)) << i;  // before the lapse
    EXPECT_GE(times[i] - times[i - 1], 0.45) << i;
  }
  EXPECT_GE(count(logMessages(scratch), "INFO   acesso expira antes da próxima renovação — renovando"), 2);
}

// Entries that all expired (here, sooner than the spacing allows a renewal)
// are renewed at the first tick that may.
TEST_F(AgentLoop, ExpiredEntriesAreRenewedAtOnce) {
  testing::standinServer server({"--token", token, "--ttl", "1"});
  setConnected(true);
  testing::writeText(configPath(), configFor(server.url()));
  scenario s{paced(50ms), 2500ms};
  s.pacing.leaseMargin = 0ms;
  s.pacing.minSpacing = 1200ms;
  ASSERT_EQ(run(s), 0);
  EXPECT_GE(pushTimes(server).size(), 2u);
  EXPECT_GE(count(logMessages(scratch), "INFO   acesso expirou — renovando"), 1);
}

// When the entries of the last success lapse while pushes fail, the hook is
// told once, and a restarted agent does not tell it again.
TEST_F(AgentLoop, ALapseWhilePushesFailIsToldOnce) {
  testing::standinServer server({"--token", token, "--ttl", "1"});
  const std::string events = scratch.file("events");
  const std::string hook = scratch.file("hook.sh");
  testing::writeText(hook, "#!/bin/sh\necho \"$1 $TAVREL_WL_EXPIRES_AT [$TAVREL_WL_ERROR]\" >> " + events + "\n");
  ::chmod(hook.c_str(), 0755);
  setConnected(true);
  testing::writeText(configPath(), configFor(server.url(), 30, "hook=" + hook + "\n"));
  scenario s{paced(50ms), 3000ms};
  s.pacing.retryBase = 200ms;
  s.pacing.leaseMargin = 0ms;
  s.pacing.minSpacing = 10s;  // no lease renewal: the entry is left to lapse
  s.configAfterHalf = configFor("http://127.0.0.1:1/update.php", 30, "hook=" + hook + "\n");
  ASSERT_EQ(run(s), 0);
  ASSERT_EQ(run({s.pacing, 600ms}), 0);  // a restart finds the lapse told
  const std::string told = testing::readText(events);
  EXPECT_EQ(told.rfind("liberado ", 0), 0u) << told;
  EXPECT_NE(told.find("\nfalhou "), std::string::npos) << told;
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 3) << told;
  const std::size_t lapse = told.find("\nexpirou ");
  ASSERT_NE(lapse, std::string::npos) << told;
  EXPECT_NE(told.find("[v4=Post \"http://127.0.0.1:1/update.php\": conexão recusada; v6=", lapse), std::string::npos)
      << told;
  EXPECT_EQ(count(logMessages(scratch), "WARN   acesso expirou às "), 1);
  EXPECT_EQ(loadState(commandDataDirectory()).GrantedUntil, 0);
}

TEST_F(AgentLoop, AFailedPushIsNotRetriedAtTheNextTick) {
  setConnected(true);
  testing::writeText(configPath(), configFor("http://127.0.0.1:1/update.php"));
  ASSERT_EQ(run({paced(100ms), 1200ms}), 0);
  const auto messages = logMessages(scratch);
  EXPECT_EQ(count(messages, "WARN   push v4 falhou: Post \"http://127.0.0.1:1/update.php\": "), 1);
  EXPECT_EQ(count(messages, "WARN   push v6 falhou (normal sem IPv6): "), 1);
  EXPECT_EQ(count(messages, "WARN   push falhou: v4=Post "), 1);
}

// A configuration error is logged when it appears, again only after a while
// (an hour, here 500 ms), and the first push comes as soon as it is mended.
TEST_F(AgentLoop, AConfigurationErrorIsLoggedWithoutFloodingUntilMended) {
  testing::standinServer server({"--token", token});
  setConnected(true);
  testing::writeText(configPath(), "url=" + server.url() + "\n");
  scenario s{paced(50ms), 2000ms};
  s.pacing.configErrorRepeat = 500ms;
  s.configAfterHalf = configFor(server.url());
  ASSERT_EQ(run(s), 0);
  const auto messages = logMessages(scratch);
  const long errors = count(messages, "ERROR  config: config.ini: token vazio");
  EXPECT_GE(errors, 2);
  EXPECT_LE(errors, 3);
  EXPECT_EQ(count(messages, "INFO   push v4 OK"), 1);
  // The first push comes after the errors.
  EXPECT_EQ(messages[static_cast<std::size_t>(errors) + 1].rfind("INFO   push v4 OK", 0), 0u);
}

// A stop during a push abandons it at once: its child is killed and nothing
// of it is recorded.
TEST_F(AgentLoop, AStopDuringAPushAbandonsIt) {
  testing::standinServer server({"--token", token});
  setConnected(true);
  testing::writeText(configPath(), configFor(server.url("/update.php?delay=5")));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run({paced(300ms), 1000ms}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const auto messages = logMessages(scratch);
  EXPECT_EQ(messages, (std::vector<std::string>{"INFO   agente iniciado v1.1.0", "INFO   agente encerrando"}));
  EXPECT_FALSE(loadState(commandDataDirectory()).V4.has_value());
}

TEST_F(AgentLoop, NextPushComesOnePeriodAfterThePreviousOneEnded) {
  testing::standinServer server({"--token", token});
  setConnected(true);
  testing::writeText(configPath(), configFor(server.url(), 3));
  ASSERT_EQ(run({paced(200ms, 1s), 4000ms}), 0);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);  // two cycles of two requests
  // The first push ends a little after the first tick, so the tick 3 s later
  // is too early and the next one pushes.
  const double gap = requests[2]["time"].get<double>() - requests[0]["time"].get<double>();
  EXPECT_GT(gap, 3.0);
  EXPECT_LT(gap, 3.5);
  const auto messages = logMessages(scratch);
  EXPECT_EQ(count(messages, "INFO   push v4 OK"), 2);
}

}  // namespace
}  // namespace tavrel
