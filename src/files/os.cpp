#include "files/os.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "files/text.h"

namespace tavrel {

namespace {

std::atomic<long long> lockPatienceMs{3000};

std::string joined(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The closest existing directory at or above path, symbolic links resolved.
std::string existingAncestor(const std::string& path) {
  std::string at = path.empty() ? "." : path;
  for (;;) {
    char resolved[PATH_MAX];
    if (::realpath(at.c_str(), resolved) != nullptr) return resolved;
    const std::string up = parentDir(at);
    if (up == at) return "/";
    at = up;
  }
}

// Why root must not write in a directory with these attributes, if it must
// not: it belongs to another user, or others may change it (a sticky
// directory such as /tmp above the data directory may be, since nobody else
// can move root's entries in it).
error unsafeForRoot(const std::string& shown, const struct stat& info, bool stickyAllowed) {
  const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky = stickyAllowed && (info.st_mode & S_ISVTX) != 0;
  if (info.st_uid == 0 && (!othersMayWrite || sticky)) return {};
  const std::string why = info.st_uid != 0 ? "pertence ao usuário " + std::to_string(info.st_uid)
                                           : "pode ser alterado por outros usuários";
  return "diretório de dados inseguro: " + shown + " " + why +
         "; como root, o programa só grava num diretório que só o root pode alterar (corrija com: chown root:root " +
         shown + " && chmod go-w " + shown + "), ou aponte TAVREL_WL_DIR para outro lugar";
}

// As root: the data directory and every directory above it, links resolved,
// belong to root and can be changed by root alone.
error checkOnlyRootCanChange(const std::string& path) {
  char resolved[PATH_MAX];
  const bool exists = ::realpath(path.c_str(), resolved) != nullptr;
  const std::string start = exists ? std::string(resolved) : existingAncestor(path);
  for (std::string at = start;; at = parentDir(at)) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return osError("stat", at, errno);
    if (error unsafe = unsafeForRoot(at, info, !(exists && at == start))) return unsafe;
    if (at == "/") return {};
  }
}

}  // namespace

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

void setLockPatience(std::chrono::milliseconds patience) { lockPatienceMs = patience.count(); }

fileLock::fileLock(int fd) : fd_(fd) {
  if (fd_ < 0) return;
  // flock cannot wait with a limit; it is tried again every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lockPatienceMs.load());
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

error openDirectory(const std::string& path, bool forWriting, fileDescriptor& dir) {
  const bool root = forWriting && ::geteuid() == 0;
  if (root) {
    if (error unsafe = checkOnlyRootCanChange(path)) return unsafe;
  }
  if (forWriting) {
    if (error failed = makeDirs(path, 0700)) return failed;
  }
  dir.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return osError("open", path, errno);
  // The directory itself may have been made, or swapped, since the check.
  struct stat info {};
  if (root && ::fstat(dir.get(), &info) != 0) return osError("stat", path, errno);
  if (error unsafe = root ? unsafeForRoot(path, info, false) : error{}) {
    dir.reset();
    return unsafe;
  }
  return {};
}

error openFileAt(int dir, const std::string& name, int flags, mode_t mode, fileDescriptor& file,
                 std::string_view shown) {
  file.reset(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!file) return osError("open", shown, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return osError("stat", shown, errno);
  if (!S_ISREG(info.st_mode)) {
    file.reset();
    return "open " + std::string(shown) + ": não é um arquivo comum";
  }
  // O_NONBLOCK only kept the open from waiting on a FIFO; it changes nothing
  // for a regular file.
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

error writeFile(const std::string& path, std::string_view content, mode_t mode) {
  fileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return osError("open", path, errno);
  if (error failed = writeAll(fd.get(), content, path)) return failed;
  if (::close(fd.release()) != 0) return osError("close", path, errno);
  return {};
}

error replaceFileAt(int dir, const std::string& name, const std::string& tmpName, std::string_view content,
                    mode_t mode, std::string_view shownDir) {
  const std::string shownTmp = joined(shownDir, tmpName);
  if (::unlinkat(dir, tmpName.c_str(), 0) != 0 && errno != ENOENT) return osError("remove", shownTmp, errno);
  fileDescriptor fd(::openat(dir, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return osError("open", shownTmp, errno);
  error failed = writeAll(fd.get(), content, shownTmp);
  if (!failed && ::fsync(fd.get()) != 0) failed = osError("sync", shownTmp, errno);
  if (!failed && ::close(fd.release()) != 0) failed = osError("close", shownTmp, errno);
  if (!failed && ::renameat(dir, tmpName.c_str(), dir, name.c_str()) != 0) {
    failed = osError("rename", shownTmp, errno);
  }
  if (failed) {
    ::unlinkat(dir, tmpName.c_str(), 0);
    return failed;
  }
  return {};
}

std::string parentDir(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace tavrel
