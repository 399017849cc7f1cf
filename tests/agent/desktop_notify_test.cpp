/*
 * Checks desktop notifications in two halves: which events deserve a message and how it reads,
 * then its delivery over D-Bus. The first half needs only messageFor and plain facts. The second
 * runs a private dbus-daemon for each test, and a recorder process that writes down what it
 * receives when the test calls serveNotifications, so the user's own desktop is left alone.
 */
#include "agent/desktop_notify.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "files/process.h"
#include "support/scratch.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// The flag matters for a release: false gives no message, true announces access restored. Failures
// and lapses are told even when it is false.
TEST(DesktopMessage, TellsOfFailuresLapsesAndRecoveriesOnly) {
  eventFacts facts;
  facts.event = pushEvent::failed;
  facts.error = "v4=HTTP 403: token inválido; v6=";
  std::optional<desktopMessage> message = messageFor(facts, false);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->summary, "tavrel-wl: acesso não renovado");
  EXPECT_NE(message->body.find("v4=HTTP 403: token inválido"), std::string::npos);

  facts.event = pushEvent::expired;
  EXPECT_EQ(messageFor(facts, false)->summary, "tavrel-wl: acesso expirou");

  // Starts from empty facts so that the earlier error text cannot reach the recovery message.
  facts = eventFacts{};
  facts.event = pushEvent::released;
  facts.ipv4 = "203.0.113.7";
  EXPECT_FALSE(messageFor(facts, false));  // the first access of all is no news
  message = messageFor(facts, true);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->summary, "tavrel-wl: acesso restabelecido");
  EXPECT_EQ(message->body.rfind("IPv4 203.0.113.7 liberado", 0), 0u) << message->body;

  facts.event = pushEvent::addressChanged;
  // Passed true, the value that lets a release through, so the silence comes from the event
  // itself.
  EXPECT_FALSE(messageFor(facts, true));
}

// A private session bus for one test, with the stand-in notification server
// on it when asked.
class DesktopNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs; unsetting a variable
    // that was never set does no harm.
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
    address = "unix:path=" + scratch.file("bus");
    childLaunch bus;
    bus.argv = {"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                "--address=" + address, "--print-address=1"};
    // The daemon prints its address on descriptor 1, and the loop below reads it from there: a
    // finished line means the bus can be connected to.
    bus.collectOutput = true;
    ASSERT_FALSE(childProcess::start(bus, daemon));
    std::string printed;
    while (printed.find('\n') == std::string::npos && !daemon.pumpOutput(printed, 4096)) std::this_thread::sleep_for(10ms);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

  void serveNotifications() {
    childLaunch launch;
    launch.argv = {NOTIFICATION_RECORDER, scratch.file("received")};
    launch.collectOutput = true;
    ASSERT_FALSE(childProcess::start(launch, recorder));
    std::string printed;
    // Waiting for READY keeps a test from notifying before the recorder can receive. The loop also
    // ends when pumpOutput returns true.
    while (printed.find("READY") == std::string::npos && !recorder.pumpOutput(printed, 4096)) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // Members are destroyed in reverse order, so both childProcess objects go before the directory
  // that holds the bus socket and the recorder's file.
  testing::scratchDir scratch;
  std::string address;
  childProcess daemon, recorder;
};

TEST_F(DesktopNotify, ANotificationReachesTheServerOnTheBus) {
  serveNotifications();
  EXPECT_EQ(notifyDesktop(address, {"tavrel-wl: acesso expirou", "corpo \"com\" aspas"}), std::nullopt);
  // Read right after the call, so the recorder must have written its file by the time
  // notifyDesktop returns.
  const std::string received = testing::readText(scratch.file("received"));
  EXPECT_NE(received.find("\"app\": \"tavrel-wl\", \"icon\": \"network-error\", \"summary\": \"tavrel-wl: acesso "
                          "expirou\", \"body\": \"corpo \\\"com\\\" aspas\""),
            std::string::npos)
      << received;
}

// Nobody serving notifications, or no bus at all: told at once, never waited on.
TEST_F(DesktopNotify, NoServerOrNoBusIsToldWithoutWaiting) {
  const auto start = std::chrono::steady_clock::now();
  // The bus is up but serveNotifications was not called, so the error comes from the bus itself.
  const error unserved = notifyDesktop(address, {"s", "b"});
  ASSERT_TRUE(unserved);
  EXPECT_NE(unserved->find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << *unserved;
  const error absent = notifyDesktop("unix:path=" + scratch.file("no-bus"), {"s", "b"});
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, "conectando ao barramento: no such file or directory");
  // One limit covers both attempts together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace tavrel
