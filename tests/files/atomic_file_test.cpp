#include "files/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scratch.h"

namespace tavrel {
namespace {

TEST(AtomicFile, OnlyACommitReplacesTheFile) {
  testing::scratchDir scratch;
  const std::string path = scratch.file("unit");
  testing::writeText(path, "old");
  const fileDescriptor dir(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
  {
    atomicFile file;
    ASSERT_FALSE(atomicFile::create(dir.get(), "unit", "unit.tmp", 0644, scratch.path(), file));
    ASSERT_FALSE(file.write("new, but never committed"));
    EXPECT_EQ(testing::readText(path), "old");
  }
  EXPECT_FALSE(testing::exists(path + ".tmp"));  // removed with the object
  EXPECT_EQ(testing::readText(path), "old");

  atomicFile file;
  ASSERT_FALSE(atomicFile::create(dir.get(), "unit", "unit.tmp", 0644, scratch.path(), file));
  ASSERT_FALSE(file.write("new"));
  EXPECT_FALSE(file.commit());
  EXPECT_EQ(testing::readText(path), "new");
  EXPECT_FALSE(testing::exists(path + ".tmp"));
}

// A temporary file that somebody else placed is not taken over: it is removed
// and made anew, and a link there leads nowhere.
TEST(AtomicFile, AStaleTemporaryFileIsMadeAnew) {
  testing::scratchDir scratch;
  const std::string target = scratch.file("elsewhere");
  testing::writeText(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), scratch.file("f.tmp").c_str()), 0);
  EXPECT_FALSE(replaceFile(scratch.file("f"), "content", 0600));
  EXPECT_EQ(testing::readText(scratch.file("f")), "content");
  EXPECT_EQ(testing::readText(target), "keep");
  struct stat info {};
  ASSERT_EQ(::lstat(scratch.file("f").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

// A unit is readable by all whatever the umask of the user who installs it.
TEST(AtomicFile, ReplaceFileGivesExactlyTheMode) {
  testing::scratchDir scratch;
  const mode_t old = ::umask(077);
  EXPECT_FALSE(replaceFile(scratch.file("unit"), "x", 0644));
  ::umask(old);
  struct stat info {};
  ASSERT_EQ(::stat(scratch.file("unit").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(AtomicFile, AFailedRenameLeavesTheOldFileAndNoTemporaryOne) {
  testing::scratchDir scratch;
  ::mkdir(scratch.file("d").c_str(), 0700);
  testing::writeText(scratch.file("d/inside"), "x");  // a non-empty directory cannot be renamed over
  const error failed = replaceFile(scratch.file("d"), "content", 0600);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->rfind("rename " + scratch.file("d.tmp") + ": ", 0), 0u) << *failed;
  EXPECT_FALSE(testing::exists(scratch.file("d.tmp")));
  EXPECT_EQ(testing::readText(scratch.file("d/inside")), "x");
}

}  // namespace
}  // namespace tavrel
