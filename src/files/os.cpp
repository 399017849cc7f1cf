#include "files/os.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "files/paths.h"
#include "files/service_user.h"
#include "files/text.h"

namespace tavrel {

namespace {

// Why root must not write in a directory with these attributes, if it must
// not: it belongs to another user, or others may change it (a sticky
// directory such as /tmp above the data directory may be, since nobody else
// can move root's entries in it). Root's own links are followed.
std::optional<std::string> unsafeForRoot(const struct stat& info, bool stickyAllowed,
                                         std::optional<uid_t> alsoOwner = std::nullopt) {
  const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky = stickyAllowed && (info.st_mode & S_ISVTX) != 0;
  const bool owned = info.st_uid == 0 || (alsoOwner && info.st_uid == *alsoOwner);
  if (owned && (!othersMayWrite || sticky || S_ISLNK(info.st_mode))) return std::nullopt;
  if (!owned) return "pertence ao usuário " + userName(info.st_uid);
  return "pode ser alterado por outros usuários";
}

std::string dataDirectoryRefusal(const unsafePlace& unsafe) {
  return "diretório de dados inseguro: " + unsafe.path + " " + unsafe.why +
         "; o programa do sistema só grava num diretório que só o root (ou, no próprio diretório, o usuário " +
         std::string(serviceUserName) + ") pode alterar (corrija com: chown root:root " + unsafe.path +
         " && chmod go-w " + unsafe.path + "), ou aponte TAVREL_WL_DIR para outro lugar";
}

// The service user's id, who may own the data directory itself: the
// process's own when it is not root (the service is the service user).
std::optional<uid_t> serviceOwner() {
  if (!runningAsRoot()) return ::geteuid();
  const std::optional<serviceUser> user = findServiceUser();
  return user ? std::optional<uid_t>(user->uid) : std::nullopt;
}

}  // namespace

bool runningAsRoot() { return ::geteuid() == 0; }

std::string userName(uid_t uid) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string osError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(errnum);
  return text;
}

std::string callError(std::string_view call) { return std::string(call) + ": " + errnoText(errno); }

fileDescriptor& fileDescriptor::operator=(fileDescriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int fileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void fileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

fileLock::fileLock(int fd, std::chrono::milliseconds patience) : fd_(fd) {
  if (fd_ < 0) return;
  // flock cannot wait with a limit; it is tried again every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      fd_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

fileLock::~fileLock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

error makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return osError("mkdir", path, ENOENT);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? error{} : osError("mkdir", path, ENOTDIR);
  }
  const std::string parent = parentDir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (error failed = makeDirs(parent, mode)) return failed;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return osError("mkdir", path, errno);
  return {};
}

error findUnsafeForRoot(const std::string& path, std::optional<unsafePlace>& unsafe, std::optional<uid_t> lastOwner,
                        std::size_t ownedParts) {
  unsafe.reset();
  std::string start = path;
  if (start.empty() || start.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return osError("getwd", ".", errno);
    start = std::string(cwd) + "/" + start;
  }
  std::vector<std::string> pending;  // the parts still to walk, the next one last
  const auto push = [&pending](std::string_view text) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t slash = std::min(text.find('/', at), text.size());
      if (slash > at) parts.emplace_back(text.substr(at, slash - at));
      at = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(start);

  struct stat info {};
  if (::lstat("/", &info) != 0) return osError("stat", "/", errno);
  if (std::optional<std::string> why = unsafeForRoot(info, true)) {
    unsafe = unsafePlace{"/", *why};
    return {};
  }
  std::string at = "/";
  for (int links = 0; !pending.empty();) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      at = parentDir(at);
      continue;
    }
    const std::string next = at == "/" ? "/" + part : at + "/" + part;
    if (::lstat(next.c_str(), &info) != 0) {
      if (errno == ENOENT) return {};
      return osError("stat", next, errno);
    }
    if (std::optional<std::string> why =
            unsafeForRoot(info, !pending.empty(), pending.size() < ownedParts ? lastOwner : std::nullopt)) {
      unsafe = unsafePlace{next, *why};
      return {};
    }
    if (S_ISLNK(info.st_mode)) {
      if (++links > 40) return osError("stat", path, ELOOP);
      char target[PATH_MAX];
      const ssize_t length = ::readlink(next.c_str(), target, sizeof target - 1);
      if (length < 0) return osError("readlink", next, errno);
      const std::string_view text(target, static_cast<std::size_t>(length));
      // An absolute target starts the walk again from the root.
      if (!text.empty() && text.front() == '/') at.assign(1, '/');
      push(text);
      continue;
    }
    if (!S_ISDIR(info.st_mode)) return {};  // making the directory will fail, and say so
    at = next;
  }
  return {};
}

error openDirectory(const std::string& path, bool forWriting, fileDescriptor& dir) {
  const bool root = forWriting && systemScope();
  const std::optional<uid_t> service = root ? serviceOwner() : std::nullopt;
  if (root) {
    std::optional<unsafePlace> unsafe;
    // The service user itself may also own the directory above its own (the
    // unnamed list's, above a named list's): nobody else can change either.
    if (error failed = findUnsafeForRoot(path, unsafe, service, runningAsRoot() ? 1 : 2)) return failed;
    if (unsafe) return dataDirectoryRefusal(*unsafe);
  }
  if (forWriting) {
    if (error failed = makeDirs(path, 0700)) return failed;
  }
  dir.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return osError("open", path, errno);
  // The directory itself may have been made, or swapped, since the check.
  struct stat info {};
  if (root && ::fstat(dir.get(), &info) != 0) return osError("stat", path, errno);
  if (std::optional<std::string> why = root ? unsafeForRoot(info, false, service) : std::nullopt) {
    dir.reset();
    return dataDirectoryRefusal({path, *why});
  }
  return {};
}

error openRegularFile(int dir, const std::string& path, int flags, mode_t mode, fileDescriptor& file,
                      std::string_view shown, struct stat* info) {
  file.reset(::openat(dir, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (!file) return osError("open", shown, errno);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return osError("stat", shown, errno);
  if (info != nullptr) *info = opened;
  if (!S_ISREG(opened.st_mode)) {
    file.reset();
    return "open " + std::string(shown) + ": não é um arquivo comum";
  }
  // O_NONBLOCK only kept the open from waiting on a FIFO; it changes nothing
  // for a regular file.
  return {};
}

error openEntry(int dir, const std::string& name, fileDescriptor& entry, struct stat& info, std::string_view shown) {
  entry.reset(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) return osError("open", shown, errno);
  if (::fstat(entry.get(), &info) != 0) return osError("stat", shown, errno);
  return {};
}

error changeOwner(int entry, uid_t uid, gid_t gid, std::string_view shown) {
  if (::fchownat(entry, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return osError("chown", shown, errno);
  return {};
}

error changeMode(int entry, mode_t mode, std::string_view shown) {
  // fchmod refuses an O_PATH handle; its name in /proc/self/fd leads to the
  // very file it holds, whatever the path names now.
  const std::string held = "/proc/self/fd/" + std::to_string(entry);
  if (::fchmodat(AT_FDCWD, held.c_str(), mode, 0) != 0) return osError("chmod", shown, errno);
  return {};
}

error readAll(int fd, std::string& out, std::string_view path, std::size_t limit) {
  out.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      out.clear();
      return "read " + std::string(path) + ": maior que " + std::to_string(limit) + " bytes";
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

error writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

std::optional<std::string>& firstStandardFailure() {
  static std::optional<std::string> failure;
  return failure;
}

}  // namespace

void writeStandard(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!firstStandardFailure()) firstStandardFailure() = causeText(errno);
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> standardWriteFailure() { return firstStandardFailure(); }

std::string parentDir(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace tavrel
