#include "files/agent_log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/local_time.h"
#include "files/paths.h"

namespace tavrel {

std::string formatLogLine(std::int64_t unixSeconds, std::string_view level, std::string_view message) {
  std::string line = rfc3339Local(unixSeconds);
  line += "  ";
  line += level;
  if (level.size() < 5) line.append(5 - level.size(), ' ');
  line += "  ";
  line += message;
  line += '\n';
  return line;
}

namespace {

std::string journalLine(std::string_view level, std::string_view message) {
  const char* priority = level == "ERROR" ? "<3>" : level == "WARN" ? "<4>" : "<6>";
  std::string line = priority;
  line += message;
  line += '\n';
  return line;
}

}  // namespace

logger::logger(bool echo) : echo_(echo) { reopen(); }

logger newLogger(bool echo) { return logger(echo); }

void logger::reopen() {
  f_.reset();
  const std::string dir = dataDir();
  fileDescriptor opened;
  if (openDirectory(dir, true, opened)) return;
  openFileAt(opened.get(), "agent.log", O_WRONLY | O_APPEND | O_CREAT, 0600, f_, logPath());
}

void logger::log(std::string_view level, std::string_view message) {
  const std::string line = formatLogLine(unixNow(), level, message);
  std::lock_guard<std::mutex> hold(mu_);
  if (f_) appendToFile(line);
  if (echo_) writeAll(STDOUT_FILENO, line, "stdout");
  if (journal_) writeAll(STDERR_FILENO, journalLine(level, message), "stderr");
}

// Other processes append to the same file and may rotate it. The flock on the
// open file makes check, rotation and write one step among them; a file that is
// no longer the one at logPath() (another process rotated or removed it) is left
// for the current one, so nothing is written into agent.log.1.
void logger::appendToFile(std::string_view line) {
  const std::string path = logPath();
  bool rotated = false;
  for (int attempt = 0; attempt < 8 && f_; ++attempt) {
    const fileLock held(f_.get());
    if (!held.held()) {
      // Another process keeps the lock: the line still goes in, in one append,
      // only without the check for a rotation.
      writeAll(f_.get(), line, path);
      return;
    }
    struct stat opened {}, named {};
    if (::fstat(f_.get(), &opened) != 0) return;
    if (::lstat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino ||
        named.st_dev != opened.st_dev) {
      reopen();
      continue;
    }
    if (opened.st_size > maxLogSize && !rotated) {
      ::rename(path.c_str(), (path + ".1").c_str());
      reopen();
      rotated = true;
      continue;
    }
    // A writer killed in the middle of its line leaves it without a line
    // feed; ours must still start a line of its own. The file is held open for
    // writing only, so its last byte is read through the name, which the lock
    // keeps on this same file.
    char last = '\n';
    if (opened.st_size > 0) {
      const fileDescriptor reader(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat read {};
      if (!reader || ::fstat(reader.get(), &read) != 0 || read.st_ino != opened.st_ino ||
          ::pread(reader.get(), &last, 1, opened.st_size - 1) != 1) {
        last = '\n';
      }
    }
    std::string entry;
    if (last != '\n') entry += '\n';
    entry += line;
    writeAll(f_.get(), entry, path);
    return;
  }
}

}  // namespace tavrel
