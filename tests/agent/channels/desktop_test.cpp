/*
 * Checks desktop notifications at two levels. The first tests build verdicts by hand, or derive
 * one from a state record through decide, and compare the text messageFor makes of them; it
 * returns nothing when an event is no news. The DesktopNotify tests then start a real dbus-daemon
 * in a scratch directory, put a recording notification server on it, and look at what arrived
 * there and what agent.log says. Some call notifyDesktop directly on the fixture's bus; the others
 * go through an announcer holding just the desktop channel, run by tellAsUser on a second bus of
 * its own.
 */
#include "agent/channels/desktop.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "agent/channels/announcer.h"
#include "agent/channels/monitor.h"
#include "files/process.h"
#include "support/scratch.h"
#include "update/failure_text.h"
#include "update/push_result.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// Leaves told.lapsed empty; a test of an expiry has to fill it in afterwards.
announcement told(pushEvent event, const verdict& was, const verdict& is, fixKind fix = fixKind::none) {
  announcement what;
  what.what = announcement::kind::push;
  what.told.event = event;
  what.told.was = was;
  what.told.is = is;
  what.told.fix = fix;
  return what;
}

// One unanswered push, from its facts in the state file to each channel's
// advice: a certificate outside its dates by this host's clock is mended by
// the clock, not by the network, and the decision says so once for all.
TEST(DesktopMessage, ACertificateOutsideItsDatesIsMendedByTheClockOnEveryChannel) {
  ::setenv("TZ", "UTC0", 1);
  // 14:00:00 UTC on 7 March 2025, in seconds. With TZ set to UTC0 above, clock times in the texts
  // don't depend on the host's zone.
  const std::int64_t at = 1'741'356'000;
  transferFailure expired;
  expired.code = 60;  // CURLE_PEER_FAILED_VERIFICATION
  expired.verifyResult = 10;
  expired.connected = true;
  const requestEnding how = unansweredEnding(factsOf(expired), "https://allowlist.example/update.php");
  state record;
  record.Enabled = true;
  record.LastPushAt = at - 1;
  record.AgentAlive = at;
  record.NextPushAt = at + 30;
  // The one ending goes into the record twice, as the short outcome and as the full failure, the
  // way a push that got no answer is stored.
  record.V4 = outcomeOf(how).record;
  record.V4End = "unanswered";
  record.V4Failure = how;
  record.Families = "ipv4";
  // decide takes the present in nanoseconds while the record's fields are in seconds, hence the
  // factor; the product, about 1.74e18, still fits in 64 signed bits.
  const decision told = decide(verdict{}, record, at * 1'000'000'000LL, changeCause::push);
  EXPECT_EQ(told.fix, fixKind::clock);
  announcement what;
  what.what = announcement::kind::push;
  what.told = told;
  // Both texts below are made from this one announcement, so they can agree on the advice only
  // through the fix that decide chose.
  const std::optional<desktopMessage> message = messageFor(what);
  ASSERT_TRUE(message);
  EXPECT_NE(message->body.find("Confira o relógio deste host (timedatectl)"), std::string::npos) << message->body;
  EXPECT_EQ(message->body.find("Verifique a rede"), std::string::npos) << message->body;
  const std::string text = monitorText(what, "https://allowlist.example/update.php");
  EXPECT_NE(text.find("IPv4 sem resposta (certificado do servidor expirado); confira o relógio deste host;"),
            std::string::npos)
      << text;
  ::unsetenv("TZ");
}

TEST(DesktopMessage, TellsOfFailuresLapsesAndRecoveriesWithTheirFix) {
  ::setenv("TZ", "UTC0", 1);
  // A mixed case: IPv4 was refused with a 403 while IPv6 still holds its access, so the message
  // has to tell of a failure and of what remains open.
  verdict failing;
  failing.overall = access::partial;
  failing.v4 = familyVerdict{standing::failed, "", "", 0, false,
                             {requestEnd::answered, 403, -1, R"({"error": "token <inválido> & vencido"})",
                              "token <inválido> & vencido", "", "", false}};
  // The empty ending is why nothing follows "v6=" in the expected bodies.
  failing.v6 = familyVerdict{standing::granted, "2001:db8::7", "", 1741356429, true, {}};
  // 1741356429 is 14:07:09 UTC, shown without its seconds as 14:07.
  failing.latestHeld = 1741356429;
  std::optional<desktopMessage> message = messageFor(told(pushEvent::failed, verdict{}, failing, fixKind::token));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->summary, "tavrel-wl: acesso não renovado");
  EXPECT_EQ(message->icon, "network-error");
  // The server's own words, not its raw answer; no markup from outside; what mends it.
  EXPECT_EQ(message->body, "A renovação falhou: v4=HTTP 403: token &lt;inválido&gt; &amp; vencido; v6=\n"
                           "O acesso já liberado vale até 14:07. Corrija o token em config.ini; tavrel-wl check "
                           "mostra o resto.");
  // No answer at all: the way to the server.
  failing.v4 = familyVerdict{standing::failed, "", "", 0, false,
                             {requestEnd::unanswered, 0, -1, "", "", "conexão recusada", "u", false}};
  EXPECT_NE(messageFor(told(pushEvent::failed, verdict{}, failing, fixKind::network))->body.find("Verifique a rede"),
            std::string::npos);

  // With a broken configuration the body is built from configError, and neither family appears in
  // it.
  verdict broken;
  broken.overall = access::configBroken;
  broken.configError = "/c/config.ini não tem token";
  EXPECT_EQ(messageFor(told(pushEvent::failed, verdict{}, broken, fixKind::configuration))->body,
            "A configuração não pode ser usada: /c/config.ini não tem token\nNada é renovado até corrigi-la; "
            "tavrel-wl check mostra o que falta.");

  // Differs from failing only in IPv4's expiry, so the pair reads as an IPv4 access that was held
  // and then ran out; lapsed names that family.
  verdict held = failing;
  held.v4.expiresAt = 1741356429;
  announcement lapse = told(pushEvent::expired, held, failing, fixKind::network);
  lapse.told.lapsed = {addressFamily::v4};
  EXPECT_EQ(messageFor(lapse)->summary, "tavrel-wl: acesso expirou");
  // rfind with position 0 can match only at the very start, so this is a prefix test; the advice
  // after the line break is left unchecked.
  EXPECT_EQ(messageFor(lapse)->body.rfind("O acesso liberado expirou às 14:07 sem renovação: v4=Post \"u\": "
                                          "conexão recusada; v6=\n", 0),
            0u);

  verdict back;
  back.v4 = familyVerdict{standing::granted, "203.0.113.7", "", 0, true, {}};
  EXPECT_FALSE(messageFor(told(pushEvent::released, verdict{}, back)));  // the first access of all is no news
  // A nonzero lastPushAt is all that sets this apart from the empty verdict above: there was a
  // push before, so the release counts as a recovery and is told.
  verdict before;
  before.lastPushAt = 1;
  message = messageFor(told(pushEvent::released, before, back));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->summary, "tavrel-wl: acesso restabelecido");
  EXPECT_EQ(message->icon, "network-transmit-receive");
  EXPECT_EQ(message->body, "IPv4 203.0.113.7 liberado.");  // no expiry: no "até"
  // IPv4 has no expiry here and IPv6 has one; the message joins both families and gives the single
  // time that is known.
  back.v6 = familyVerdict{standing::granted, "2001:db8::7", "", 1741356429, true, {}};
  EXPECT_EQ(messageFor(told(pushEvent::released, before, back))->body,
            "IPv4 203.0.113.7 e IPv6 2001:db8::7 liberados até 14:07.");
  ::unsetenv("TZ");

  EXPECT_FALSE(messageFor(told(pushEvent::addressChanged, before, back)));
}

// A private session bus for one test, with the stand-in notification server
// on it when asked.
class DesktopNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
    address = "unix:path=" + scratch.file("bus");
    childLaunch bus;
    // --nofork keeps the daemon as the very child started here, instead of one that detaches and
    // leaves the childProcess holding a finished parent.
    bus.argv = {"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                "--address=" + address, "--print-address=1"};
    bus.collectOutput = true;
    ASSERT_FALSE(childProcess::start(bus, daemon));
    // The daemon prints its address once it is listening, so a whole line means clients may
    // connect. The loop also ends when pumpOutput returns something true, so it needn't wait for a
    // line that will not come.
    std::string printed;
    while (printed.find('\n') == std::string::npos && !daemon.pumpOutput(printed, 4096)) std::this_thread::sleep_for(10ms);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

  void serveNotifications(const std::vector<std::string>& options = {}) {
    childLaunch launch;
    launch.argv = {NOTIFICATION_RECORDER, scratch.file("received")};
    launch.argv.insert(launch.argv.end(), options.begin(), options.end());
    launch.collectOutput = true;
    ASSERT_FALSE(childProcess::start(launch, recorder));
    std::string printed;
    // Returns only after the recorder has said READY; a notification sent earlier could find
    // nobody owning the service name on the bus.
    while (printed.find("READY") == std::string::npos && !recorder.pumpOutput(printed, 4096)) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // Tells the desktop channel of a failure and a recovery, as a user's agent
  // does (root's shows none: as root, the telling runs as user 65534, on a
  // bus of that user's); the log lines it wrote. recorder: the stand-in's
  // options, or none for a bus that takes connections and never speaks.
  std::vector<std::string> tellFailureAndRecovery(const std::optional<std::vector<std::string>>& recorderOptions) {
    // runAsUser hands its function a single untyped pointer, so path and options travel as one
    // pair. Its type must match the cast in tellAsUser exactly, since the compiler can't check it
    // through void.
    const std::pair<std::string, std::optional<std::vector<std::string>>> c{scratch.path(), recorderOptions};
    EXPECT_EQ(testing::runAsUser(scratch, tellAsUser, &c), 0);
    std::vector<std::string> lines;
    std::istringstream in(testing::readText(scratch.dataDir() + "/agent.log"));
    // Drops the timestamp, which ends at the first double space: "2026-01-01T00:00:00Z  INFO   x"
    // becomes "INFO   x". Later double spaces stay, so a time inside a message would still be
    // seen.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("  ") + 2));
    return lines;
  }

  // Static, so it sees nothing of the fixture and starts its own daemon and recorder. Setup
  // failures leave by _Exit with a code for each step: 5 for the bus, 6 for the recorder, 7 for
  // the mute socket.
  static void tellAsUser(const void* raw) {
    const auto& c = *static_cast<const std::pair<std::string, std::optional<std::vector<std::string>>>*>(raw);
    const std::string bus = "unix:path=" + c.first + "/user-bus";
    childProcess daemon, recorder;
    int mute = -1;
    if (c.second) {
      childLaunch launch;
      launch.argv = {"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                     "--address=" + bus, "--print-address=1"};
      launch.collectOutput = true;
      if (childProcess::start(launch, daemon)) std::_Exit(5);
      std::string printed;
      while (printed.find('\n') == std::string::npos && !daemon.pumpOutput(printed, 4096)) std::this_thread::sleep_for(10ms);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
      launch.argv = {NOTIFICATION_RECORDER, c.first + "/received"};
      launch.argv.insert(launch.argv.end(), c.second->begin(), c.second->end());
      if (childProcess::start(launch, recorder)) std::_Exit(6);
      // Emptied so that READY is sought in the recorder's output alone; launch is reused too, with
      // collectOutput still set.
      printed.clear();
      while (printed.find("READY") == std::string::npos && !recorder.pumpOutput(printed, 4096)) {
        std::this_thread::sleep_for(10ms);
      }
    } else {
      // Listens but never accepts: the kernel completes a client's connect from the backlog, and
      // the client then waits for a reply that no one writes.
      mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un where{};
      where.sun_family = AF_UNIX;
      std::snprintf(where.sun_path, sizeof where.sun_path, "%s/user-bus", c.first.c_str());
      if (::bind(mute, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(mute, 8) != 0) {
        std::_Exit(7);
      }
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    }
    logger log = newLogger(dataDirectory{c.first + "/data"}, false);
    std::vector<std::unique_ptr<channel>> table;
    table.push_back(desktopChannel());
    announcer desktop(std::move(table));
    verdict failing;
    // Needed for the second telling: failing is passed there as the earlier verdict, and with
    // lastPushAt at 0 the release would pass for a first access and show nothing.
    failing.lastPushAt = 1;
    failing.v4 = familyVerdict{standing::failed, "", "", 0, false, {requestEnd::answered, 500, -1, "x", "", "", "", false}};
    desktop.announce(told(pushEvent::failed, verdict{}, failing), config{}, log);
    verdict back = failing;
    back.v4 = familyVerdict{standing::granted, "203.0.113.7", "", 0, true, {}};
    // May come while the first telling still runs; the announcer then queues it, so it starts
    // after the first has ended and can use the id that one received. finish waits for both.
    desktop.announce(told(pushEvent::released, failing, back), config{}, log);
    (void)desktop.finish(log);
    // Closed only after finish, because closing it sooner would turn the silent bus into one that
    // hangs up.
    if (mute >= 0) ::close(mute);
  }

  // Declared first and so destroyed last, after the recorder and daemon that use files in it.
  testing::scratchDir scratch;
  std::string address;
  childProcess daemon, recorder;
};

TEST_F(DesktopNotify, ANotificationReachesTheServerOnTheBus) {
  serveNotifications();
  std::uint32_t id = 0;
  EXPECT_FALSE(notifyDesktop(address, {"tavrel-wl: acesso expirou", "corpo \"com\" aspas", "network-error"}, 0, id));
  EXPECT_EQ(id, 1u);
  const std::string received = testing::readText(scratch.file("received"));
  // The recorder writes JSON, so the quotes around "com" appear in its file with a backslash
  // before each.
  EXPECT_NE(received.find("\"app\": \"tavrel-wl\", \"replaces\": 0, \"id\": 1, \"icon\": \"network-error\", "
                          "\"summary\": \"tavrel-wl: acesso expirou\", \"body\": \"corpo \\\"com\\\" aspas\""),
            std::string::npos)
      << received;
}

// Each notification takes the place of the one before, by the id the
// server gave it.
TEST_F(DesktopNotify, EachNotificationReplacesTheOneBefore) {
  // An empty list still means a working server, just without options; std::nullopt would choose
  // the mute socket. The empty result says that successful notifications log nothing.
  EXPECT_EQ(tellFailureAndRecovery(std::vector<std::string>{}), std::vector<std::string>{});
  std::istringstream received(testing::readText(scratch.file("received")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(received, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"replaces\": 0, \"id\": 1,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"replaces\": 1, \"id\": 1,"), std::string::npos) << lines[1];
}

// Nobody serving notifications, or no bus at all: told at once, never waited on.
TEST_F(DesktopNotify, NoServerOrNoBusIsToldWithoutWaiting) {
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t id = 0;
  // The bus runs but serveNotifications wasn't called, so the daemon itself answers that the
  // service is unknown. The second call names a socket that doesn't exist and fails on connecting.
  const error unserved = notifyDesktop(address, {"s", "b", "i"}, 0, id);
  ASSERT_TRUE(unserved);
  EXPECT_NE(unserved->find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << *unserved;
  const error absent = notifyDesktop("unix:path=" + scratch.file("no-bus"), {"s", "b", "i"}, 0, id);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, "conectando ao barramento: no such file or directory");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// What a notification server says goes to the log escaped: it can neither
// forge a line nor drive a terminal. It is said once while it lasts.
TEST_F(DesktopNotify, ABusErrorReachesTheLogAsOneEscapedLine) {
  // Both notifications are refused with the same text, yet one line is expected. The line feed
  // becomes \x0a and the escape character \x1b; the two bytes of the UTF-8 control character
  // U+009B are escaped one by one, while the accents of the program's own words stay.
  EXPECT_EQ(tellFailureAndRecovery(std::vector<std::string>{
                "--fail", "recusado\n2026-01-01T00:00:00Z  INFO   forjada \x1b[2J \xc2\x9b"}),
            std::vector<std::string>{"INFO   notificações: não mostradas (org.freedesktop.DBus.Error.Failed: recusado"
                                     "\\x0a2026-01-01T00:00:00Z  INFO   forjada \\x1b[2J \\xc2\\x9b)"});
}

// A bus that takes the connection and never speaks costs one line and a
// second, whatever sd-bus would wait.
TEST_F(DesktopNotify, ABusThatNeverSpeaksCostsASecond) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tellFailureAndRecovery(std::nullopt),
            std::vector<std::string>{"INFO   notificações: não mostradas (o barramento não respondeu em 1 s)"});
  // Leaves room for both tellings to use up their second, plus the start of the processes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace tavrel
