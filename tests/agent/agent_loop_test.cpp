#include "agent/agent_loop.h"

#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "files/local_time.h"
#include "files/state_file.h"
#include "support/scratch.h"
#include "support/standin.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
constexpr const char* token = "tok-agent-77";

// What the loop in the child does: how long it runs, at what tick, and an
// optional change of the configuration file halfway.
struct scenario {
  std::chrono::milliseconds tick;
  std::chrono::milliseconds runFor;
  std::chrono::seconds periodFloor = minimumPeriod;
  std::string configAfterHalf = {};  // written halfway when not empty
  std::string configAfterThreeQuarters = {};
  std::string configPath = {};
};

void runScenario(const void* context) {
  const auto& s = *static_cast<const scenario*>(context);
  logger log = newLogger(false);
  cancellation stop;
  if (cancellation::manual(stop)) std::_Exit(3);
  std::thread loop([&] {
    if (runLoop(stop, log, {s.tick, s.periodFloor})) std::_Exit(4);
  });
  std::this_thread::sleep_for(s.runFor / 2);
  if (!s.configAfterHalf.empty()) testing::writeText(s.configPath, s.configAfterHalf);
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

class AgentLoop : public ::testing::Test {
 protected:
  void setConnected(bool enabled, std::int64_t lastPushAt = 0) {
    saveState([&](state& s) {
      s.Enabled = enabled;
      s.LastPushAt = lastPushAt;
    });
  }
  std::string configPath() const { return scratch.path() + "/home/.config/tavrel-wl/config.ini"; }
  std::string configFor(const std::string& url, int period = 30) const {
    return "url=" + url + "\ntoken=" + token + "\nperiod_seconds=" + std::to_string(period) + "\n";
  }
  int run(scenario s) {
    s.configPath = configPath();
    return testing::runAsUser(scratch, runScenario, &s);
  }

  testing::scratchDir scratch;
};

TEST_F(AgentLoop, DisconnectedHostGetsHeartbeatsOnly) {
  testing::standinServer server({"--token", token});
  setConnected(false);
  testing::writeText(configPath(), "url=" + server.url() + "\n");  // no token: reading it would log an ERROR
  ASSERT_EQ(run({100ms, 1000ms}), 0);
  EXPECT_EQ(logMessages(scratch), (std::vector<std::string>{"INFO   agente iniciado v1.1.0", "INFO   agente encerrando"}));
  const state record = loadState();
  EXPECT_GT(record.AgentAlive, 0);
  EXPECT_FALSE(record.Enabled);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AgentLoop, ConnectedHostPushesAtTheFirstTickThenWaitsAPeriod) {
  testing::standinServer server({"--token", token});
  setConnected(true, unixNow());
  testing::writeText(configPath(), configFor(server.url()));
  ASSERT_EQ(run({100ms, 1500ms}), 0);
  const auto messages = logMessages(scratch);
  EXPECT_EQ(count(messages, "INFO   push v4 OK ip=127.0.0.1 list=clientes"), 1);
  EXPECT_EQ(count(messages, "INFO   push v6 OK ip=::1"), 1);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(loadState().V4->OK);
}

TEST_F(AgentLoop, AFailedPushIsNotRetriedAtTheNextTick) {
  setConnected(true);
  testing::writeText(configPath(), configFor("http://127.0.0.1:1/update.php"));
  ASSERT_EQ(run({100ms, 1200ms}), 0);
  const auto messages = logMessages(scratch);
  EXPECT_EQ(count(messages, "WARN   push v4 falhou: Post \"http://127.0.0.1:1/update.php\": "), 1);
  EXPECT_EQ(count(messages, "WARN   push v6 falhou (normal sem IPv6): "), 1);
  EXPECT_EQ(count(messages, "WARN   push falhou: v4=Post "), 1);
}

TEST_F(AgentLoop, AConfigurationWithoutTokenLogsAnErrorEachTickUntilMended) {
  testing::standinServer server({"--token", token});
  setConnected(true);
  testing::writeText(configPath(), "url=" + server.url() + "\n");
  scenario s{200ms, 2000ms, minimumPeriod, configFor(server.url())};
  ASSERT_EQ(run(s), 0);
  const auto messages = logMessages(scratch);
  const long errors = count(messages, "ERROR  config: config.ini: token vazio");
  EXPECT_GE(errors, 3);
  EXPECT_LE(errors, 6);
  EXPECT_EQ(count(messages, "INFO   push v4 OK"), 1);
  // The first push comes after the errors.
  EXPECT_EQ(messages[static_cast<std::size_t>(errors) + 1].rfind("INFO   push v4 OK", 0), 0u);
}

TEST_F(AgentLoop, ACancellationDuringAPushLetsItFinishAndBeRecorded) {
  testing::standinServer server({"--token", token});
  setConnected(true);
  testing::writeText(configPath(), configFor(server.url("/update.php?delay=1")));
  // The push starts at 300 ms and lasts over 2 s; the stop comes at 1 s.
  ASSERT_EQ(run({300ms, 1000ms}), 0);
  const auto messages = logMessages(scratch);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1].rfind("INFO   push v4 OK", 0), 0u);
  EXPECT_EQ(messages[2].rfind("INFO   push v6 OK", 0), 0u);
  EXPECT_EQ(messages[3], "INFO   agente encerrando");
  EXPECT_TRUE(loadState().V6->OK);
}

TEST_F(AgentLoop, NextPushComesOnePeriodAfterThePreviousOneEnded) {
  testing::standinServer server({"--token", token});
  setConnected(true);
  testing::writeText(configPath(), configFor(server.url(), 3));
  ASSERT_EQ(run({200ms, 4000ms, 1s}), 0);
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
