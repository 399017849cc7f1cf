#include "agent/channels/announcer.h"

#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "files/os.h"
#include "support/scratch.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// A channel that records what the announcer asks of it. Its runs hand back
// the event's word, after sleeping as long as they are told to.
class recordingChannel : public channel {
 public:
  recordingChannel(std::string name, std::vector<std::string>& calls, bool forCommands,
                   std::chrono::milliseconds sleep = 0ms, std::chrono::milliseconds limit = 5s)
      : name_(std::move(name)), calls_(calls), forCommands_(forCommands), sleep_(sleep), limit_(limit) {}

  std::string_view name() const override { return name_; }
  error refusal(const config& cfg) const override {
    return cfg.hook == name_ ? error("recusado: " + name_) : error{};
  }
  bool wanted(const announcement& what, const config&) const override {
    return what.told.event != pushEvent::none && (forCommands_ || what.who == announcedBy::agent);
  }
  error tell(const announcement& what, const config&, logger&, std::optional<channelRun>& run) override {
    calls_.push_back(name_ + " start " + std::string(eventWord(what.told.event)));
    const std::string word(eventWord(what.told.event));
    const auto sleep = sleep_;
    return channelRun::start(
        [word, sleep] {
          std::this_thread::sleep_for(sleep);
          return writeAll(STDOUT_FILENO, word, "stdout") ? 1 : 0;
        },
        limit_, run);
  }
  void told(const channelRun* run, const error&, logger&) override {
    calls_.push_back(name_ + " told " + (run->timedOut() ? std::string("timed out") : run->report()));
  }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  bool forCommands_;
  std::chrono::milliseconds sleep_, limit_;
};

announcement factsOf(pushEvent event, announcedBy who = announcedBy::agent) {
  announcement told;
  told.what = announcement::kind::push;
  told.who = who;
  told.told.event = event;
  return told;
}

struct Announcer : ::testing::Test {
  testing::scratchDir scratch;
  logger log = newLogger(dataDirectory{scratch.dataDir()}, false);
  std::vector<std::string> calls;
};

// Each channel that wants the facts gets them, told by whom it listens to.
TEST_F(Announcer, HandsTheFactsToEveryChannelThatWantsThem) {
  std::vector<std::unique_ptr<channel>> table;
  table.push_back(std::make_unique<recordingChannel>("hook", calls, true));
  table.push_back(std::make_unique<recordingChannel>("desktop", calls, false));
  announcer fromCommand(std::move(table));
  fromCommand.announce(factsOf(pushEvent::failed, announcedBy::command), config{}, log);
  fromCommand.announce(factsOf(pushEvent::none, announcedBy::command), config{}, log);
  EXPECT_EQ(fromCommand.finish(log), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"hook start falhou", "hook told falhou"}));
}

// A channel runs one telling at a time; those that come meanwhile wait their
// turn, a few at most, the oldest dropped first. A channel's slow run holds
// up no other channel.
TEST_F(Announcer, OneRunAtATimePerChannelAndAFewWaiting) {
  std::vector<std::unique_ptr<channel>> table;
  table.push_back(std::make_unique<recordingChannel>("slow", calls, true, 200ms));
  table.push_back(std::make_unique<recordingChannel>("quick", calls, true));
  announcer teller(std::move(table));
  for (pushEvent event : {pushEvent::released, pushEvent::failed, pushEvent::addressChanged, pushEvent::expired,
                          pushEvent::released, pushEvent::failed}) {
    teller.announce(factsOf(event), config{}, log);
  }
  EXPECT_TRUE(teller.busy());
  EXPECT_EQ(teller.finish(log), 0);
  EXPECT_FALSE(teller.busy());
  std::vector<std::string> slow, quick;
  for (const std::string& call : calls) (call.rfind("slow", 0) == 0 ? slow : quick).push_back(call);
  // The first started at once; of the five that waited, the oldest was dropped.
  EXPECT_EQ(slow, (std::vector<std::string>{"slow start liberado", "slow told liberado", "slow start ip-mudou",
                                            "slow told ip-mudou", "slow start expirou", "slow told expirou",
                                            "slow start liberado", "slow told liberado", "slow start falhou",
                                            "slow told falhou"}));
  EXPECT_EQ(quick.size(), 10u);
  EXPECT_EQ(calls[1], "quick start liberado");
}

// A run that overruns its limit is killed, and its channel told so.
TEST_F(Announcer, ARunThatOverrunsIsKilledAtItsLimit) {
  std::vector<std::unique_ptr<channel>> table;
  table.push_back(std::make_unique<recordingChannel>("stuck", calls, true, 60s, 200ms));
  announcer teller(std::move(table));
  const auto start = std::chrono::steady_clock::now();
  teller.announce(factsOf(pushEvent::failed), config{}, log);
  std::vector<pollfd> fds;
  teller.addPollFds(fds);
  EXPECT_EQ(fds.size(), 2u);
  ASSERT_TRUE(teller.wakeWithin().has_value());
  EXPECT_LE(*teller.wakeWithin(), 200ms);
  EXPECT_EQ(teller.finish(log), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(calls, (std::vector<std::string>{"stuck start falhou", "stuck told timed out"}));
}

// Refusals are told by the rows themselves, by name: check asks them, and
// matches no message.
TEST_F(Announcer, RefusalsComeByTheRowsName) {
  std::vector<std::unique_ptr<channel>> table;
  table.push_back(std::make_unique<recordingChannel>("hook", calls, true));
  table.push_back(std::make_unique<recordingChannel>("monitor", calls, true));
  const announcer rows(std::move(table));
  config cfg;
  cfg.hook = "monitor";
  EXPECT_EQ(rows.refusals(cfg), (std::vector<std::pair<std::string, std::string>>{{"monitor", "recusado: monitor"}}));
}

// The program's own table: the log's lines first, then systemd's status,
// the hook, the desktop and the monitor; each row by its name.
TEST(StandardChannels, OneRowEach) {
  std::vector<std::string> names;
  for (const auto& row : standardChannels(announcedBy::agent)) names.emplace_back(row->name());
  EXPECT_EQ(names, (std::vector<std::string>{"log", "status", "hook", "notificacoes", "monitor", "metrics"}));
}

}  // namespace
}  // namespace tavrel
