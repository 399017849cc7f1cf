/*
 * Exercises the state record's JSON form and its life on disk. The encoding tests compare exact
 * text and read it back. The others go through loadState, saveState and switchRenewal on a scratch
 * data directory, checking what damaged files yield, which modes new files get, and that
 * concurrent, killed or disk-full writers leave a complete file. A save is a read-modify-write:
 * its callback receives the record just read and changes fields in it, so fields it does not touch
 * must survive. Several tests fork, and the children report through their exit status.
 */
#include "files/state_file.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/scratch.h"

namespace tavrel {
namespace {

// The three members written even when they are false or zero; the text ends at the brace, with no
// newline after it.
const std::string emptyFile = "{\n  \"enabled\": false,\n  \"changed_at\": 0,\n  \"version\": \"1.1.0\"\n}";

TEST(StateFile, EmptyRecordIsFiveLines) {
  state record;
  record.Version = "1.1.0";
  EXPECT_EQ(encodeState(record), emptyFile);
}

// Zero numbers and empty strings are left out, but the test is for zero and not for sign:
// last_push_at is written as -3. Inside a push result "ok" is written even when false, so v6 holds
// just "ok" and "error".
TEST(StateFile, FullRecordHasItsExactFormAndReadsBack) {
  state record;
  record.Enabled = true;
  record.ChangedAt = 1700000000;
  record.LastPushAt = -3;
  record.V4 = pushResult{true, "203.0.113.7", "clientes", "", 1700000600, ""};
  record.V6 = pushResult{false, "", "", "", 0, "HTTP 502: <b>bad</b> & worse\nline"};
  record.AgentAlive = 1700000010;
  record.Version = "1.1.0";
  const std::string expected =
      "{\n"
      "  \"enabled\": true,\n"
      "  \"changed_at\": 1700000000,\n"
      "  \"last_push_at\": -3,\n"
      "  \"v4\": {\n"
      "    \"ok\": true,\n"
      "    \"ip\": \"203.0.113.7\",\n"
      "    \"list\": \"clientes\",\n"
      "    \"expires_at\": 1700000600\n"
      "  },\n"
      "  \"v6\": {\n"
      "    \"ok\": false,\n"
      "    \"error\": \"HTTP 502: \\u003cb\\u003ebad\\u003c/b\\u003e \\u0026 worse\\nline\"\n"
      "  },\n"
      "  \"agent_alive_at\": 1700000010,\n"
      "  \"version\": \"1.1.0\"\n"
      "}";
  EXPECT_EQ(encodeState(record), expected);
  state back;
  EXPECT_TRUE(decodeState(expected, back));
  EXPECT_EQ(back, record);

  // The members added later come after the first ones, before the version.
  record.FailingSince = 1699999000;
  record.FailedPushes = 2;
  record.NextPushAt = 1700000300;
  record.LastPushEnd = "refused";
  record.V4End = "ok";
  record.V6End = "refused";
  record.V4HeldUntil = 1700000600;
  record.V6HeldUntil = 1700000500;
  record.Families = "ipv4";
  record.ConfigError = "/c não tem token";
  record.ConfigStamp = "1:2:3.4:5";
  record.V6Failure = requestEnding{requestEnd::answered, 502, 40, "<b>bad</b>", "", "", "", false};
  record.V4ServerDate = 1700000000;
  record.V4ReceivedAt = 1700000570;
  record.ToldAt = 1700000010;
  const std::string later = encodeState(record);
  // The expected run goes from agent_alive_at to the closing brace without a gap, so a new member
  // written anywhere after agent_alive_at has to be added here too. The part before it is pinned
  // by the exact comparison above.
  EXPECT_NE(later.find("  \"agent_alive_at\": 1700000010,\n  \"failing_since\": 1699999000,\n"
                       "  \"failed_pushes\": 2,\n  \"next_push_at\": 1700000300,\n"
                       "  \"last_push_end\": \"refused\",\n  \"v4_end\": \"ok\",\n  \"v6_end\": \"refused\",\n"
                       "  \"v4_held_until\": 1700000600,\n  \"v6_held_until\": 1700000500,\n"
                       "  \"families\": \"ipv4\",\n  \"config_error\": \"/c não tem token\",\n"
                       "  \"config_stamp\": \"1:2:3.4:5\",\n"
                       "  \"v6_failure\": {\n    \"end\": \"answered\",\n    \"status\": 502,\n    \"retry_after\": 40,\n"
                       "    \"body\": \"\\u003cb\\u003ebad\\u003c/b\\u003e\"\n  },\n"
                       "  \"v4_server_date\": 1700000000,\n  \"v4_received_at\": 1700000570,\n"
                       "  \"told_at\": 1700000010,\n  \"version\": \"1.1.0\"\n}"),
            std::string::npos)
      << later;
  // Starts from a fresh record, so a member that decoding missed cannot pass on the value left by
  // the first decoding.
  back = state{};
  EXPECT_TRUE(decodeState(later, back));
  EXPECT_EQ(back, record);
}

// Bad syntax discards the whole record: the cut-off file has "enabled": true before the cut, yet
// false is expected. A wrong type costs only that member, so changed_at is still 5. Byte positions
// count from 1, and a truncated text is reported one past its end: {"enabled": tru has 15 bytes
// and gives 16. With " trailing" the position is 20, the "a", because "tr" could still have begun
// "true". Member names match in any case, and unknown ones such as agent_alive are ignored without
// damage.
TEST(StateFile, DamagedFilesReadAsMuchAsTheyHoldAndSayWhy) {
  const struct {
    std::string text;
    bool enabled;
    std::int64_t changedAt;
    std::string damage;  // "" for a file that reads
  } cases[] = {
      {"null", false, 0, ""},
      {"[]", false, 0, "não é um objeto JSON"},
      {"42", false, 0, "não é um objeto JSON"},
      {"", false, 0, "está vazio"},
      {"{\n  \"enabled\": true,\n  \"chan", false, 0, "JSON inválido perto do byte 29"},
      {R"({"enabled": tru)", false, 0, "JSON inválido perto do byte 16"},
      {R"({"enabled":true} trailing)", false, 0, "JSON inválido perto do byte 20"},
      {"\xEF\xBB\xBF{\"enabled\":true}", false, 0, "começa com uma marca de ordem de bytes"},
      {std::string("{\"enabled\":true}\0", 17), false, 0, "tem um byte nulo"},
      {R"({"enabled":"true","changed_at":5})", false, 5, "o membro \"enabled\" não tem o tipo esperado"},
      {R"({"ENABLED":true,"Changed_At":6})", true, 6, ""},
      {R"({"agent_alive":99,"enabled":true})", true, 0, ""},
      {R"({"enabled":true,"version":"0.9"})", true, 0, ""},
  };
  testing::scratchDir scratch;
  for (const auto& c : cases) {
    testing::writeText(scratch.dataDir() + "/state.json", c.text);
    const state record = loadState(commandDataDirectory());
    EXPECT_EQ(record.Enabled, c.enabled) << c.text;
    EXPECT_EQ(record.ChangedAt, c.changedAt) << c.text;
    EXPECT_EQ(record.AgentAlive, 0) << c.text;
    // The version is the running program's, even where the file says "0.9".
    EXPECT_EQ(record.Version, "1.1.0") << c.text;
    EXPECT_EQ(record.Damage, c.damage) << c.text;
    EXPECT_EQ(record.DamageFound, !c.damage.empty()) << c.text;
  }
  // Larger than any state: damaged, whatever it holds.
  testing::writeText(scratch.dataDir() + "/state.json", "{\"enabled\":true," + std::string(maxStateBytes, ' ') + "}");
  // The text is also invalid JSON, with a comma before the brace, yet the size is what gets
  // reported: the limit comes before parsing.
  EXPECT_EQ(loadState(commandDataDirectory()).Damage, "maior que 1 MiB");
}

// A damaged file is kept as it was before anything replaces it, and only a
// writer that settles what it holds replaces it.
TEST(StateFile, ADamagedFileIsKeptAndReplacedOnlyBySettlingIt) {
  testing::scratchDir scratch;
  // Loading with no data directory yields the defaults and must not create the directory.
  const state empty = loadState(commandDataDirectory());
  EXPECT_FALSE(empty.Enabled);
  EXPECT_EQ(empty.Version, "1.1.0");
  EXPECT_FALSE(testing::exists(scratch.dataDir()));

  const std::string path = scratch.dataDir() + "/state.json", kept = scratch.dataDir() + "/state.json.danificado";
  const std::string damaged = R"({"enabled":true,"agent_alive_at":1} x)";
  testing::writeText(path, damaged);
  // A heartbeat alone does not settle it: nothing is written over it.
  const error refused = saveState(commandDataDirectory(), [](state& s) { s.AgentAlive = 77; });
  // Byte 37 is the stray x after the closing brace. The copy is made even though the save is
  // refused.
  EXPECT_EQ(refused, "estado danificado: JSON inválido perto do byte 37; guardado em state.json.danificado (rode: "
                     "tavrel-wl connect ou tavrel-wl disconnect, que gravam um estado novo)");
  EXPECT_EQ(testing::readText(path), damaged);
  EXPECT_EQ(testing::readText(kept), damaged);

  // The user's switch starts afresh; the kept file is the newest damaged one.
  testing::writeText(path, "{\"enabled\": tru");
  std::string told;
  // The switch succeeds on a damaged file and hands the damage back through told, without the
  // advice to run a command that the refused save carries.
  EXPECT_EQ(switchRenewal(commandDataDirectory(), true, false, &told), std::nullopt);
  EXPECT_EQ(told, "estado danificado: JSON inválido perto do byte 16; guardado em state.json.danificado");
  EXPECT_EQ(testing::readText(kept), "{\"enabled\": tru");
  const state fresh = loadState(commandDataDirectory());
  EXPECT_TRUE(fresh.Enabled);
  EXPECT_GT(fresh.ChangedAt, 0);
  EXPECT_FALSE(fresh.DamageFound);
  // Unlike a settling saveState, further down, the switch leaves no note of the old damage in the
  // new file.
  EXPECT_EQ(fresh.Damage, "");

  // A writer that settles it writes what it chose, with the damage noted.
  testing::writeText(path, "[]");
  state saved;
  EXPECT_EQ(saveState(commandDataDirectory(),
                      [](state& s) {
                        // Clearing DamageFound is what settles the damage and lets the save
                        // replace the file. Damage and DamagedAt stay in the record and are
                        // written with it.
                        s.DamageFound = false;
                        s.Enabled = true;
                        s.Version = "9.9.9";
                      },
                      &saved),
            std::nullopt);
  // The version is set after the callback has run, so a callback cannot choose it.
  EXPECT_EQ(saved.Version, "1.1.0");
  const state back = loadState(commandDataDirectory());
  EXPECT_TRUE(back.Enabled);
  EXPECT_EQ(back.Damage, "não é um objeto JSON");
  EXPECT_GT(back.DamagedAt, 0);
  EXPECT_FALSE(back.DamageFound);
  EXPECT_EQ(testing::readText(kept), "[]");
}

TEST(StateFile, SaveCreatesTheDirectoryAndFileWithPrivateModes) {
  testing::scratchDir scratch;
  ::setenv("TAVREL_WL_DIR", (scratch.path() + "/a/b/data").c_str(), 1);
  // Under this umask default creation modes would give 0755 and 0644, so the private modes below
  // must come from the save itself. They apply to the parent directories it creates as well.
  const mode_t old = ::umask(022);
  ASSERT_FALSE(saveState(commandDataDirectory(), [](state& s) { s.Enabled = true; }));
  ::umask(old);
  struct stat info {};
  ASSERT_EQ(::stat((scratch.path() + "/a/b/data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((scratch.path() + "/a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((scratch.path() + "/a/b/data/state.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(testing::exists(scratch.path() + "/a/b/data/state.json.tmp"));
}

// Several processes doing read-modify-writes of different fields at once: one
// flips Enabled, the others count heartbeats. No update that reported itself
// saved may be lost. (On a busy machine a writer may wait out the lock's
// patience; that save says so, and is not counted.)
TEST(StateFile, ConcurrentProcessesLoseNoUpdate) {
  testing::scratchDir scratch;
  // Puts a complete file in place before any fork, so the reader never meets a missing one and the
  // counters start from zero.
  ASSERT_FALSE(saveState(commandDataDirectory(), [](state&) {}));
  constexpr int writers = 4;
  // Must stay at or below 255: a child returns its count of refused saves as its exit status,
  // which keeps only 8 bits.
  constexpr int rounds = 150;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const pid_t child = ::fork();
    if (child == 0) {
      int refused = 0;  // the exit status: saves that reported an error
      for (int i = 0; i < rounds; ++i) {
        const error lost = saveState(commandDataDirectory(), [w](state& s) {
          if (w == 0) {
            s.Enabled = !s.Enabled;
            s.ChangedAt += 1;
          } else {
            s.AgentAlive += 1;
          }
        });
        if (lost) ++refused;
      }
      ::_exit(refused);
    }
    children.push_back(child);
  }
  // A reader meanwhile must always find a complete file.
  int torn = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string text = testing::readText(scratch.dataDir() + "/state.json");
    state seen;
    // Counted and not asserted, since an early return here would leave the children running and
    // unreaped.
    if (!decodeState(text, seen)) ++torn;
  }
  std::vector<int> saved;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Children are waited for in the order they were forked, so saved[0] belongs to the one
    // flipping Enabled. If it had 3 saves refused, saved[0] is 147, ChangedAt must be 147 and
    // Enabled true, 147 being odd.
    saved.push_back(rounds - WEXITSTATUS(status));
    EXPECT_GT(saved.back(), 0);  // a lock that lets no writer through would pass the rest
  }
  const state final = loadState(commandDataDirectory());
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(final.ChangedAt, saved[0]);
  EXPECT_EQ(final.Enabled, saved[0] % 2 == 1);
  EXPECT_EQ(final.AgentAlive, saved[1] + saved[2] + saved[3]);
}

TEST(StateFile, KilledWritersNeverLeaveAPartialFile) {
  testing::scratchDir scratch;
  // The 3000-character address makes a cut-off file easy to notice, and since the writers below
  // touch only AgentAlive, it also shows that they carry the other fields over.
  ASSERT_FALSE(
      saveState(commandDataDirectory(), [](state& s) { s.V4 = pushResult{true, std::string(3000, 'x'), "", "", 1, ""}; }));
  const std::string path = scratch.dataDir() + "/state.json";
  // The delay before the kill varies from 1000 to 20999 microseconds, so that it lands at
  // different points of a save: round 0 waits 1000, round 1 waits 8919, round 3 waits 4757.
  for (int round = 0; round < 60; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) (void)saveState(commandDataDirectory(), [](state& s) { s.AgentAlive += 1; });  // killed mid-way
    }
    ::usleep(static_cast<useconds_t>(1000 + (round * 7919) % 20000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    state seen;
    ASSERT_TRUE(decodeState(testing::readText(path), seen)) << "round " << round;
    ASSERT_TRUE(seen.V4);
    EXPECT_EQ(seen.V4->IP.size(), 3000u);
  }
}

// A save on a full disk must fail, say so, and leave the state file as it was.
TEST(StateFile, FullDiskKeepsThePreviousFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
  testing::scratchDir scratch;
  // The mount is made in a child, whose private namespace disappears with it.
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string dir = scratch.dataDir();
    ::mkdir(dir.c_str(), 0700);
    // Making every mount private first keeps the small tmpfs from propagating out of this
    // namespace. Status 77 tells the parent that the setup was not possible, which it turns into a
    // skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
      ::_exit(77);
    }
    const bool firstSaved = !saveState(commandDataDirectory(), [](state& s) { s.Enabled = true; });
    const std::string before = testing::readText(dir + "/state.json");
    // 64 KiB cannot fit on the 16 KiB filesystem, while the first, small state does.
    const error full = saveState(commandDataDirectory(), [](state& s) { s.V4 = pushResult{true, std::string(64 * 1024, 'x'), "", "", 0, ""}; });
    const bool reported = full && full->find("no space left on device") != std::string::npos;
    // Looking for "true" in the earlier text keeps two empty reads from passing as an unchanged
    // file.
    const bool kept = testing::readText(dir + "/state.json") == before && before.find("true") != std::string::npos;
    const bool tmpGone = !testing::exists(dir + "/state.json.tmp");
    ::_exit(firstSaved && reported && kept && tmpGone ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An older file told a failed IPv6 that reached no server by v6_unavailable;
// it is read, and not written again (v6_end says it now).
TEST(StateFile, AnOlderFilesIpv6IsReadButNotWritten) {
  state record;
  ASSERT_TRUE(decodeState(R"({"enabled":true,"v6":{"ok":false,"error":"x"},"v6_unavailable":true})", record));
  EXPECT_EQ(record.V6Unavailable, true);
  // Encoding after such a read drops the flag, so code that needs it has to look at V6Unavailable
  // before the record is saved.
  EXPECT_EQ(encodeState(record).find("v6_unavailable"), std::string::npos);
}

}  // namespace
}  // namespace tavrel
