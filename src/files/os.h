// The program's few wrappers around the operating system's file calls. Each
// failure comes back as its message, naming the operation, the path and the
// cause, as in "open /etc/tavrel-wl/config.ini: no such file or directory".
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "error.h"

namespace tavrel {

// "op path: cause" for errno errnum.
std::string osError(std::string_view op, std::string_view path, int errnum);
// "call: cause" for a call without a path, with the cause errno gives now.
std::string callError(std::string_view call);

// An open file descriptor, closed when it goes out of scope.
class fileDescriptor {
 public:
  fileDescriptor() = default;
  explicit fileDescriptor(int fd) : fd_(fd) {}
  fileDescriptor(fileDescriptor&& other) noexcept : fd_(other.release()) {}
  fileDescriptor& operator=(fileDescriptor&& other) noexcept;
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  ~fileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How long this process waits for a lock that another process holds before it
// gives up: a few seconds for a command, less for the agent, which must stay
// free to see its stop signal.
void setLockPatience(std::chrono::milliseconds patience);

// An exclusive flock on an open file, held while this object lives. Another
// process holding it is waited for, up to the lock patience; held() tells
// whether the lock was had.
class fileLock {
 public:
  explicit fileLock(int fd);
  ~fileLock();
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Creates path and its missing parents with mode (the umask applies); existing
// directories are left as they are.
error makeDirs(const std::string& path, mode_t mode);

// Opens the directory at path for the files inside it, without following a
// symbolic link in its last part. forWriting makes it first (mode 0700), and,
// as root, refuses a directory that another user could change, or could
// change by way of a directory above it: root must not write where another
// user decides what the names lead to.
error openDirectory(const std::string& path, bool forWriting, fileDescriptor& dir);

// Opens name inside the directory dir with flags, without following a symbolic
// link or waiting on a FIFO; anything but a regular file is refused. shown
// names the file in errors.
error openFileAt(int dir, const std::string& name, int flags, mode_t mode, fileDescriptor& file,
                 std::string_view shown);

// Reads fd to its end into out; on a read error out holds what was read before
// it. Fails, with out cleared, when the file holds more than limit bytes.
error readAll(int fd, std::string& out, std::string_view path,
              std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all of data to fd, going on after short writes and interruptions.
error writeAll(int fd, std::string_view data, std::string_view path);

// Creates or truncates path with mode (when created) and writes content.
error writeFile(const std::string& path, std::string_view content, mode_t mode);

// Replaces name in the directory dir by a file holding content, through
// tmpName: a stale temporary file is removed, a new one made (never one that
// somebody else put there), written completely and flushed to disk before it
// is renamed over name, so that after a crash or power loss name holds either
// its old or its new content, never a part. On failure name is untouched and
// the temporary file is removed. shownDir names the directory in errors.
error replaceFileAt(int dir, const std::string& name, const std::string& tmpName, std::string_view content,
                    mode_t mode, std::string_view shownDir);

// The parent directory of path ("." for a bare name).
std::string parentDir(const std::string& path);

}  // namespace tavrel
