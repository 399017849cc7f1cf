// The program's few wrappers around the operating system's file calls. Each
// failure comes back as its message, naming the operation, the path and the
// cause, as in "open /etc/tavrel-wl/config.ini: no such file or directory".
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "error.h"

namespace tavrel {

// Whether this process runs as root (effective user id 0): root keeps its
// files in the system's places, and walks every path it writes or runs.
bool runningAsRoot();

// The name of the user uid, or its number when it has none.
std::string userName(uid_t uid);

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

// An exclusive flock on an open file, held while this object lives. Another
// process holding it is waited for, up to patience; held() tells whether the
// lock was had.
class fileLock {
 public:
  fileLock(int fd, std::chrono::milliseconds patience);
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

// A place on the way to a path that another user than root could change, and how.
struct unsafePlace {
  std::string path;
  std::string why;  // "pertence ao usuário bob", "pode ser alterado por outros usuários"
};

// As root: that every directory on the way to path, and path itself, belongs
// to root and can be changed by root alone, and so does every symbolic link
// met on the way, whose target is then walked in turn; another user's link
// would let that user choose where root writes. unsafe tells the first place
// that is not so. The walk ends at the first part that does not exist yet: it
// will be made by root, in a directory checked here. lastOwner, when given,
// may own path itself besides root (the service user its data directory),
// and the ownedParts - 1 directories above it. Fails when a part cannot be
// looked at.
error findUnsafeForRoot(const std::string& path, std::optional<unsafePlace>& unsafe,
                        std::optional<uid_t> lastOwner = std::nullopt, std::size_t ownedParts = 1);

// Opens the directory at path for the files inside it, without following a
// symbolic link in its last part. forWriting makes it first (mode 0700), and,
// in the system's scope, refuses a directory that another user than root
// (or, for the directory itself, the service user) could change, or could
// change by way of a directory above it or a symbolic link on the way: the
// system's program must not write where another user decides what the names
// lead to.
error openDirectory(const std::string& path, bool forWriting, fileDescriptor& dir);

// Opens path (relative to the directory dir, or AT_FDCWD) with flags and
// mode, never waiting on a FIFO, and refuses anything but a regular file:
// "open SHOWN: não é um arquivo comum". info, when given, receives what the
// open file is, also when it was refused. Add O_NOFOLLOW to flags where a
// symbolic link in the last part must not be followed. shown names the file
// in errors.
error openRegularFile(int dir, const std::string& path, int flags, mode_t mode, fileDescriptor& file,
                      std::string_view shown, struct stat* info = nullptr);

// Opens name in the directory dir (AT_FDCWD: a path) as a handle on the entry
// itself (O_PATH), never following a symbolic link in its last part, and
// tells what it is. An owner or a mode is changed only through such a handle,
// once what it holds was checked: a name that somebody swaps meanwhile for a
// link to another file then changes nothing but what was checked.
error openEntry(int dir, const std::string& name, fileDescriptor& entry, struct stat& info, std::string_view shown);
// The owner of the entry that an O_PATH handle holds (a link itself, not
// what it points at).
error changeOwner(int entry, uid_t uid, gid_t gid, std::string_view shown);
// The mode of the file that an O_PATH handle holds.
error changeMode(int entry, mode_t mode, std::string_view shown);

// Reads fd to its end into out; on a read error out holds what was read before
// it. Fails, with out cleared, when the file holds more than limit bytes.
error readAll(int fd, std::string& out, std::string_view path,
              std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all of data to fd, going on after short writes and interruptions.
error writeAll(int fd, std::string_view data, std::string_view path);

// Writes data to this process's standard output or error (fd), as every
// command does; the first failure is kept, so that the command ends with it
// instead of passing for a success whose output nobody got.
void writeStandard(int fd, std::string_view data);
// The cause of the first failed writeStandard, in words for people; none when every write went.
std::optional<std::string> standardWriteFailure();

// The parent directory of path ("." for a bare name).
std::string parentDir(const std::string& path);

}  // namespace tavrel
