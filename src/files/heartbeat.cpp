#include "files/heartbeat.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/atomic_file.h"
#include "files/os.h"
#include "files/text.h"

namespace tavrel {

namespace {

// The scope's runtime directory: the system's /run, or the user's own,
// which a session names in XDG_RUNTIME_DIR (else /run/user/UID, where it is
// the user's); none without one.
std::optional<std::string> runtimeRoot() {
  if (systemScope()) return std::string("/run");
  const char* named = std::getenv("XDG_RUNTIME_DIR");
  if (named != nullptr && named[0] == '/') return std::string(named);
  const std::string conventional = "/run/user/" + std::to_string(::geteuid());
  struct stat info {};
  if (::stat(conventional.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
    return conventional;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> heartbeatPath(const dataDirectory& data) {
  const std::optional<std::string> root = runtimeRoot();
  struct stat info {};
  if (!root || ::stat(data.path.c_str(), &info) != 0) return std::nullopt;
  // The data directory's device and inode: one heartbeat per data directory,
  // whatever path names it.
  return joinPath({*root, "tavrel-wl", "beat-" + std::to_string(info.st_dev) + "-" + std::to_string(info.st_ino)});
}

error beatAt(const std::string& path, std::int64_t wallSeconds) {
  const std::string dir = parentDir(path);
  // The service's is made by systemd (RuntimeDirectory=); a user's or root's by hand here.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", dir, errno);
  fileDescriptor held(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held) return osError("open", dir, errno);
  const std::string name = path.substr(dir.size() + 1);
  return replaceFileAt(held.get(), name, name + ".tmp", std::to_string(wallSeconds) + "\n", 0644, dir, false);
}

std::int64_t lastBeat(const std::string& path) {
  fileDescriptor file;
  std::string text;
  if (openRegularFile(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW, 0, file, path) || readAll(file.get(), text, path, 64)) {
    return 0;
  }
  const std::string_view beat = trimSpace(text);
  if (beat.empty() || beat.size() > 18 || beat.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return std::stoll(std::string(beat));
}

void clearBeat(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace tavrel
