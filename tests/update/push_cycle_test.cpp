#include "update/push_cycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <sys/file.h>
#include <unistd.h>

#include "support/moments.h"
#include "support/scratch.h"

namespace tavrel {
namespace {

using testing::now;
using testing::second;

familyOutcome grantedTo(const std::string& ip) {
  familyOutcome outcome;
  outcome.record = {true, ip, "l", "", now + 600, ""};
  outcome.how.end = requestEnd::answered;
  outcome.how.status = 200;
  return outcome;
}

familyOutcome refusedWith(std::int64_t status, const std::string& body) {
  return outcomeOf({requestEnd::answered, status, -1, body, "", "", "", false});
}

cycleOutcome succeeded() { return {grantedTo("203.0.113.7"), grantedTo("::1")}; }
cycleOutcome failedCycle() { return {refusedWith(500, "x"), refusedWith(500, "y")}; }

class SaveCycle : public ::testing::Test {
 protected:
  dataDirectory data() const { return {scratch.dataDir(), std::chrono::milliseconds(50)}; }
  void store(const std::function<void(state&)>& update) { ASSERT_FALSE(saveState(data(), update)); }

  testing::scratchDir scratch;
};

// The run of failures counts on from what the file holds, and a count that a
// damaged or hostile file made absurd neither overflows nor goes on below 1.
TEST_F(SaveCycle, CountsFailuresWithoutOverflow) {
  const struct {
    std::int64_t stored, since, counted, countedSince;
  } cases[] = {
      {0, 0, 1, now},
      {4, now - 100, 5, now - 100},
      {std::numeric_limits<std::int64_t>::max(), now - 100, std::numeric_limits<std::int64_t>::max(), now - 100},
      {-5, now - 100, 1, now},
      {std::numeric_limits<std::int64_t>::min(), 3, 1, now},
  };
  for (const auto& c : cases) {
    store([&](state& s) {
      s.FailedPushes = c.stored;
      s.FailingSince = c.since;
    });
    const cycleReport report = saveCycle(failedCycle(), (now) * second, familyChoice::both, data());
    ASSERT_FALSE(report.notSaved) << c.stored;
    EXPECT_EQ(report.saved.FailedPushes, c.counted) << c.stored;
    EXPECT_EQ(report.saved.FailingSince, c.countedSince) << c.stored;
    EXPECT_EQ(*report.failed, "v4=HTTP 500: x; v6=HTTP 500: y");
  }
}

// A cycle that cannot be written down tells no event: nothing of it happened
// as far as anyone reading the state file knows.
TEST_F(SaveCycle, ACycleThatIsNotWrittenTellsNoEvent) {
  store([](state& s) { s.Enabled = true; });
  const std::string before = testing::readText(scratch.dataDir() + "/state.json");
  const int dir = ::open(scratch.dataDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::flock(dir, LOCK_EX), 0);  // another holder of the data directory's lock
  const cycleReport report = saveCycle(succeeded(), (now) * second, familyChoice::both, data());
  ::close(dir);
  ASSERT_TRUE(report.notSaved);
  EXPECT_NE(report.notSaved->find("travado por outro processo"), std::string::npos) << *report.notSaved;
  EXPECT_EQ(report.told.event, pushEvent::none);
  EXPECT_EQ(report.told.signal, monitorSignal::none);
  EXPECT_EQ(testing::readText(scratch.dataDir() + "/state.json"), before);

  // Saved later, the same cycle tells its event.
  const cycleReport later = saveCycle(succeeded(), (now) * second, familyChoice::both, data());
  ASSERT_FALSE(later.notSaved);
  EXPECT_EQ(later.told.event, pushEvent::released);
  EXPECT_EQ(later.saved.LastPushAt, now);
}

// A cycle saved late leaves alone a newer push that reached the file meanwhile.
TEST_F(SaveCycle, ALateSaveNeverReplacesANewerPush) {
  ASSERT_FALSE(saveCycle(succeeded(), (now + 30) * second, familyChoice::both, data()).notSaved);
  const cycleReport late = saveCycle(failedCycle(), (now) * second, familyChoice::both, data(), {}, true);
  ASSERT_FALSE(late.notSaved);
  EXPECT_TRUE(late.superseded);
  EXPECT_EQ(late.told.event, pushEvent::none);
  const state record = loadState(data());
  EXPECT_EQ(record.LastPushAt, now + 30);
  EXPECT_TRUE(record.V4->OK);
  EXPECT_EQ(record.FailedPushes, 0);
}

// The record a push leaves: each family's end and the facts of its failure,
// the entry each still holds across its failures with the server's Date of
// the answer that granted it, a family left out without a record, and a run
// of failures that a family failing alone counts too.
TEST(ApplyCycle, KeepsWhatEachFamilyHolds) {
  state record;
  cycleOutcome dated = succeeded();
  dated.v4.serverDate = now - 570;  // a host clock 570 s ahead of the server's
  applyCycle(record, dated, now, familyChoice::both);
  EXPECT_EQ(record.V4End, "ok");
  EXPECT_EQ(record.V4HeldUntil, now + 600);
  EXPECT_EQ(record.V4ServerDate, now - 570);
  EXPECT_EQ(record.V4ReceivedAt, now);
  EXPECT_FALSE(record.V4Failure.has_value());
  EXPECT_EQ(record.FailedPushes, 0);

  cycleOutcome partial = succeeded();
  partial.v4 = refusedWith(403, "no");
  applyCycle(record, partial, now + 60, familyChoice::both);
  EXPECT_EQ(record.V4End, "refused");
  EXPECT_EQ(record.V4Failure, partial.v4.how);
  EXPECT_EQ(record.V4HeldUntil, now + 600);  // the earlier entry still holds
  EXPECT_EQ(record.V4ServerDate, now - 570);  // and so does when it was granted
  EXPECT_EQ(record.FailedPushes, 1);
  EXPECT_EQ(record.FailingSince, now + 60);
  EXPECT_EQ(record.LastPushEnd, "ok");  // a family got through: the schedule's success

  cycleOutcome fourOnly = succeeded();
  fourOnly.v6 = familyOutcome{};
  fourOnly.v6.how.end = requestEnd::leftOut;
  applyCycle(record, fourOnly, now + 120, familyChoice::ipv4);
  EXPECT_FALSE(record.V6.has_value());
  EXPECT_EQ(record.V6End, "");
  EXPECT_EQ(record.Families, "ipv4");
  EXPECT_EQ(record.FailedPushes, 0);

  // A family that does not apply here is no failure; a run that began in the
  // future (a clock set back) begins again.
  cycleOutcome normal = succeeded();
  normal.v6 = outcomeOf({requestEnd::notApplicable, 0, -1, "", "", "sem rota", "u", false});
  applyCycle(record, normal, now + 180, familyChoice::both);
  EXPECT_EQ(record.V6End, "not-applicable");
  EXPECT_EQ(record.FailedPushes, 0);
  record.FailingSince = now + 99999;
  record.FailedPushes = 3;
  applyCycle(record, failedCycle(), now + 240, familyChoice::both);
  EXPECT_EQ(record.FailingSince, now + 240);
  EXPECT_EQ(record.FailedPushes, 1);
}

}  // namespace
}  // namespace tavrel
