// The program's few wrappers around the operating system's file calls. Each
// failure comes back as its message, naming the operation, the path and the
// cause, as in "open /etc/tavrel-wl/config.ini: no such file or directory".
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "error.h"

namespace tavrel {

// "op path: cause" for errno errnum.
std::string osError(std::string_view op, std::string_view path, int errnum);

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

// An exclusive flock on an open file, held while this object lives. Other
// processes that lock the same file wait for it; signals do not break the wait.
class fileLock {
 public:
  explicit fileLock(int fd);
  ~fileLock();
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;

 private:
  int fd_;
};

// Creates path and its missing parents with mode (the umask applies); existing
// directories are left as they are.
error makeDirs(const std::string& path, mode_t mode);

// Reads the whole file into out.
error readFile(const std::string& path, std::string& out);
// Reads fd to its end into out; on a read error out holds what was read before it.
error readAll(int fd, std::string& out, std::string_view path);

// Writes all of data to fd, going on after short writes and interruptions.
error writeAll(int fd, std::string_view data, std::string_view path);

// Creates or truncates path with mode (when created) and writes content.
error writeFile(const std::string& path, std::string_view content, mode_t mode);

// Replaces path by a file holding content, through tmpPath: the temporary file
// is written completely and flushed to disk before it is renamed over path, so
// that after a crash or power loss path holds either its old or its new
// content, never a part. On failure path is untouched and the temporary file
// is removed.
error replaceFile(const std::string& path, const std::string& tmpPath, std::string_view content,
                  mode_t mode);

// The parent directory of path ("." for a bare name).
std::string parentDir(const std::string& path);

}  // namespace tavrel
