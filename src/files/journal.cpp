/*
 * Matches the device and inode announced in the environment against standard error's own.
 */
#include "files/journal.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {

bool stderrIsJournal() {
  const char* announced = std::getenv("JOURNAL_STREAM");
  if (announced == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(announced, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat info {};
  // Children inherit the variable even with stderr redirected, so its presence alone proves
  // nothing.
  return ::fstat(STDERR_FILENO, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

}  // namespace tavrel
