#include "files/os.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/text.h"

namespace tavrel {

std::string osError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(errnum);
  return text;
}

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

fileLock::fileLock(int fd) : fd_(fd) {
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      fd_ = -1;
      return;
    }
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

error readFile(const std::string& path, std::string& out) {
  fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return osError("open", path, errno);
  return readAll(fd.get(), out, path);
}

error readAll(int fd, std::string& out, std::string_view path) {
  out.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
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

error replaceFile(const std::string& path, const std::string& tmpPath, std::string_view content,
                  mode_t mode) {
  fileDescriptor fd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return osError("open", tmpPath, errno);
  error failed = writeAll(fd.get(), content, tmpPath);
  if (!failed && ::fsync(fd.get()) != 0) failed = osError("sync", tmpPath, errno);
  if (!failed && ::close(fd.release()) != 0) failed = osError("close", tmpPath, errno);
  if (!failed && ::rename(tmpPath.c_str(), path.c_str()) != 0) failed = osError("rename", tmpPath, errno);
  if (failed) {
    ::unlink(tmpPath.c_str());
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
