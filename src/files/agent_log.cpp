#include "files/agent_log.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/local_time.h"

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

// Writes all of data to a non-blocking fd, waiting for room until deadline.
// False when the deadline came first.
bool writeBefore(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd room{fd, POLLOUT, 0};
    const int ready = ::poll(&room, 1, static_cast<int>(left.count()));
    if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
  }
  return true;
}

const std::string logName(logFileName);

}  // namespace

logger::logger(dataDirectory data, bool echo) : data_(std::move(data)), echo_(echo) { open(); }

logger newLogger(const dataDirectory& data, bool echo) { return logger(data, echo); }

void logger::open() {
  f_.reset();
  fileDescriptor dir;
  if (openDirectory(data_.path, true, dir)) return;
  // A log that cannot be opened leaves f_ closed: the next line tries again.
  (void)openRegularFile(dir.get(), logName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600, f_, data_.logPath());
}

void logger::reopen() {
  std::lock_guard<std::mutex> hold(mu_);
  open();
}

void logger::alsoToJournal() {
  std::lock_guard<std::mutex> hold(mu_);
  journal_ = true;
  // Only this process writes to its journal stream; its writes must not wait.
  const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  if (flags >= 0) ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
}

void logger::log(std::string_view level, std::string_view message) {
  const std::string line = formatLogLine(unixNow(), level, message);
  std::lock_guard<std::mutex> hold(mu_);
  if (!f_) open();
  if (f_ && lostLines_ > 0) {
    const std::string lost = std::to_string(lostLines_) + " linhas perdidas enquanto o log estava indisponível";
    if (appendToFile(formatLogLine(unixNow(), "WARN", "log: " + lost))) lostLines_ = 0;
  }
  if (f_ && undeliveredJournal_ > 0) {
    const std::string undelivered = std::to_string(undeliveredJournal_) + " linhas não entregues";
    if (appendToFile(formatLogLine(unixNow(), "WARN", "journal: " + undelivered))) undeliveredJournal_ = 0;
  }
  if (!f_ || !appendToFile(line)) ++lostLines_;
  if (echo_) writeStandard(STDOUT_FILENO, line);
  if (journal_) toJournal(level, message);
}

void logger::toJournalOnly(std::string_view level, std::string_view message) {
  std::lock_guard<std::mutex> hold(mu_);
  if (journal_) toJournal(level, message);
}

void logger::toJournal(std::string_view level, std::string_view message) {
  const auto deadline = std::chrono::steady_clock::now() + journalPatience;
  if (!writeBefore(STDERR_FILENO, journalLine(level, message), deadline)) ++undeliveredJournal_;
}

// Other processes append to the same file and may rotate it. The flock on the
// open file makes check, rotation and write one step among them; a file that is
// no longer the one at the log's path (another process rotated or removed it)
// is left for the current one, so nothing is written into agent.log.1. False
// when the line found no file to go to.
bool logger::appendToFile(std::string_view line) {
  const std::string path = data_.logPath();
  bool rotated = false;
  for (int attempt = 0; attempt < 8 && f_; ++attempt) {
    const fileLock held(f_.get(), data_.lockPatience);
    if (!held.held()) {
      // Another process keeps the lock: the line still goes in, in one append,
      // only without the check for a rotation.
      return !writeAll(f_.get(), line, path);
    }
    struct stat opened {}, named {};
    if (::fstat(f_.get(), &opened) != 0) return false;
    if (::lstat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino ||
        named.st_dev != opened.st_dev) {
      open();
      continue;
    }
    if (opened.st_size > maxLogSize && !rotated) {
      ::rename(path.c_str(), (path + ".1").c_str());
      open();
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
    return !writeAll(f_.get(), entry, path);
  }
  return false;
}

}  // namespace tavrel
