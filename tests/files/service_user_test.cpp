#include "files/service_user.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/os.h"
#include "files/paths.h"
#include "support/scratch.h"

namespace tavrel {
namespace {

constexpr serviceUser nobody{65534, 65534};

struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// What an earlier release left: root's directory with root's files. It is
// handed over with root's files in it, but a link only as a link, and never
// a file that has a second name outside.
TEST(HandOverDataDir, TakesOverRootsDirectoryWithoutReachingOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::scratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  const std::string dir = scratch.file("data"), outside = scratch.file("outside");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  for (const char* name : {"state.json", "agent.log", "agent.lock"}) testing::writeText(dir + "/" + name, "x");
  testing::writeText(outside, "root's own");
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::link(outside.c_str(), (dir + "/second-name").c_str()), 0);

  ASSERT_EQ(handOverDataDir(dir, nobody), std::nullopt);
  EXPECT_EQ(statOf(dir).st_uid, nobody.uid);
  EXPECT_EQ(statOf(dir).st_mode & 07777, 0700u);
  for (const char* name : {"state.json", "agent.log", "agent.lock", "link"}) {
    EXPECT_EQ(statOf(dir + "/" + name).st_uid, nobody.uid) << name;
  }
  EXPECT_EQ(statOf(outside).st_uid, 0u);
  // Made again by root (a command before it became the service user): handed over too.
  testing::writeText(dir + "/state.json.new", "x");
  ASSERT_EQ(handOverDataDir(dir, nobody), std::nullopt);
  EXPECT_EQ(statOf(dir + "/state.json.new").st_uid, nobody.uid);
}

TEST(HandOverDataDir, MakesAMissingDirectoryAndRefusesAnotherUsersPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::scratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  const std::string dir = scratch.file("srv/wl/data");
  ASSERT_EQ(handOverDataDir(dir, nobody), std::nullopt);
  EXPECT_EQ(statOf(dir).st_uid, nobody.uid);
  EXPECT_EQ(statOf(dir).st_mode & 07777, 0700u);
  // The service user must reach it through the directories made above it.
  EXPECT_EQ(statOf(scratch.file("srv/wl")).st_mode & 07777, 0755u);
  EXPECT_EQ(statOf(scratch.file("srv/wl")).st_uid, 0u);

  const std::string theirs = scratch.file("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 1234, 1234), 0);
  EXPECT_EQ(handOverDataDir(theirs + "/data", nobody),
            "diretório de dados inseguro: " + theirs + " pertence ao usuário " + userName(1234));
  EXPECT_FALSE(testing::exists(theirs + "/data"));
}

// A user who may rename in dir swaps the names a and b, over and over, as
// fast as it can, until the swapper goes away.
class swapper {
 public:
  swapper(const std::string& dir, const std::string& a, const std::string& b, uid_t as) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgid(as) != 0 || ::setuid(as) != 0) ::_exit(2);
    for (;;) ::renameat2(AT_FDCWD, (dir + "/" + a).c_str(), AT_FDCWD, (dir + "/" + b).c_str(), RENAME_EXCHANGE);
  }
  ~swapper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// The service user owns a directory with a token in it, and swaps the token
// with a link to root's secret while install shares the token with it: the
// secret stays root's, and so does the token, whose way there is the
// service user's to change.
TEST(ShareWithService, AFileOnAnotherUsersWayIsNeverChangedWhateverItIsSwappedWith) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::scratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  const std::string theirs = scratch.file("svc"), secret = scratch.file("secret");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), nobody.uid, nobody.gid), 0);
  testing::writeText(secret, "root's own");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  testing::writeText(theirs + "/token", "tok");
  ASSERT_EQ(::chmod((theirs + "/token").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (theirs + "/link").c_str()), 0);
  const fileDescriptor token(::open((theirs + "/token").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(token);
  int changes = 0;
  {
    const swapper swapping(theirs, "token", "link", nobody.uid);
    for (int round = 0; round < 3000; ++round) {
      // Root's alone again, as the package's upgrade finds it each time.
      ASSERT_EQ(::fchownat(token.get(), "", 0, 0, AT_EMPTY_PATH), 0);
      ASSERT_EQ(::fchmodat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(token.get())).c_str(), 0600, 0), 0);
      bool changed = false;
      (void)shareWithService(theirs + "/token", nobody, changed);
      changes += changed ? 1 : 0;
    }
  }
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(statOf(secret).st_uid, 0u);
  EXPECT_EQ(statOf(secret).st_gid, 0u);
  EXPECT_EQ(statOf(secret).st_mode & 07777, 0600u);
}

TEST(ShareWithService, RootsOwnFileBecomesReadableToTheServicesGroupAndNothingElseDoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::scratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  const std::string token = scratch.file("token"), other = scratch.file("other"), link = scratch.file("link");
  testing::writeText(token, "tok");
  ASSERT_EQ(::chmod(token.c_str(), 0600), 0);
  testing::writeText(other, "x");
  ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(token.c_str(), link.c_str()), 0);
  bool changed = false;
  for (const std::string& untouched : {other, link, scratch.file("missing")}) {
    ASSERT_EQ(shareWithService(untouched, nobody, changed), std::nullopt);
    EXPECT_FALSE(changed) << untouched;
  }
  EXPECT_EQ(statOf(token).st_mode & 07777, 0600u);  // not through the link
  ASSERT_EQ(shareWithService(token, nobody, changed), std::nullopt);
  EXPECT_TRUE(changed);
  EXPECT_EQ(statOf(token).st_uid, 0u);
  EXPECT_EQ(statOf(token).st_gid, nobody.gid);
  EXPECT_EQ(statOf(token).st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(other).st_mode & 07777, 0644u);
}

// In a data directory that is already the service user's, a root file and a
// second name of root's secret (which only root could have made) are swapped
// while root hands the directory over, again and again: the root file is
// handed over, the secret never.
TEST(HandOverDataDir, ANameSwappedDuringTheHandOverNeverHandsOverAnotherFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::scratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  const std::string dir = scratch.file("data"), secret = scratch.file("secret");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), nobody.uid, nobody.gid), 0);
  testing::writeText(secret, "root's own");
  testing::writeText(dir + "/a", "root's file in the directory");
  ASSERT_EQ(::link(secret.c_str(), (dir + "/b").c_str()), 0);
  const fileDescriptor rootsFile(::open((dir + "/a").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(rootsFile);
  int handedOver = 0;
  {
    const swapper swapping(dir, "a", "b", nobody.uid);
    for (int round = 0; round < 3000; ++round) {
      ASSERT_EQ(::fchownat(rootsFile.get(), "", 0, 0, AT_EMPTY_PATH), 0);
      ASSERT_EQ(handOverDataDir(dir, nobody), std::nullopt);
      struct stat info {};
      ASSERT_EQ(::fstat(rootsFile.get(), &info), 0);
      if (info.st_uid == nobody.uid) ++handedOver;
    }
  }
  EXPECT_GT(handedOver, 0);
  EXPECT_EQ(statOf(secret).st_uid, 0u);
  EXPECT_EQ(statOf(secret).st_gid, 0u);
}

// The scope is settled before root gives itself up, and stays; once the
// service user, the process cannot become root again.
TEST(ServiceUser, TheSystemsScopeOutlivesRootAndRootDoesNotComeBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const pid_t child = ::fork();
  if (child == 0) {
    ::unsetenv("TAVREL_WL_SCOPE");
    ::unsetenv("TAVREL_WL_DIR");
    settleScope();
    if (becomeServiceUser(nobody)) ::_exit(2);
    if (!systemScope() || dataDir() != "/var/lib/tavrel-wl" || configPath() != "/etc/tavrel-wl/config.ini") ::_exit(3);
    if (::setuid(0) == 0 || ::setgid(0) == 0 || ::getgroups(0, nullptr) != 1) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The service, told so by its unit, works in the system's scope as its own user.
TEST(ServiceUser, TheUnitsWordChoosesTheSystemsScope) {
  testing::scratchDir scratch;
  const int status = testing::runAsUser(scratch, [](const void*) {
    ::unsetenv("TAVREL_WL_DIR");
    if (systemScope()) ::_exit(2);
    ::setenv("TAVREL_WL_SCOPE", "system", 1);
    ::_exit(systemScope() && dataDir() == "/var/lib/tavrel-wl" ? 0 : 3);
  }, nullptr);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tavrel
