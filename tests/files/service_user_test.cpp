#include "files/service_user.h"

#include <gtest/gtest.h>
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
