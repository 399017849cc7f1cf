#include "files/service_user.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files/os.h"
#include "files/paths.h"
#include "files/process.h"

namespace tavrel {

std::optional<serviceUser> findServiceUser() {
  // systemd-sysusers and adduser --system make it a local user, so it is
  // looked for in /etc/passwd alone: no module of the name service is loaded
  // into the agent, and none asks a directory service at every tick.
  return findUserNamed(serviceUserName);
}

std::optional<serviceUser> findUserNamed(std::string_view name) {
  FILE* file = std::fopen("/etc/passwd", "re");
  if (file == nullptr) return std::nullopt;
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  std::optional<serviceUser> user;
  while (::fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    if (name == found->pw_name) {
      user = serviceUser{found->pw_uid, found->pw_gid};
      break;
    }
  }
  std::fclose(file);
  return user;
}

error becomeServiceUser(const serviceUser& user) {
  const gid_t groups[] = {user.gid};
  if (::setgroups(1, groups) != 0) return callError("setgroups");
  if (::setresgid(user.gid, user.gid, user.gid) != 0) return callError("setresgid");
  if (::setresuid(user.uid, user.uid, user.uid) != 0) return callError("setresuid");
  // No way back: a process that could become root again gave up nothing.
  if (user.uid != 0 && ::setuid(0) == 0) return "setuid: o processo ainda pode voltar a ser root";
  return {};
}

error asServiceUser(const serviceUser& user, const std::function<error()>& work) {
  childLaunch launch;
  // Why the work failed comes back on the child's output.
  launch.collectOutput = true;
  launch.body = [&user, &work] {
    error failed = becomeServiceUser(user);
    if (!failed) failed = work();
    if (!failed) return 0;
    (void)!::write(STDOUT_FILENO, failed->data(), failed->size());
    return 1;
  };
  childProcess child;
  if (error failed = childProcess::start(launch, child)) return failed;
  std::string told;
  const error ended = child.finish(&told, 1 << 16);
  if (!told.empty()) return told;
  return ended;
}

namespace {

// Whether dir is a directory of the service user's own (not through a link).
bool serviceUsersDirectory(const std::string& dir, const serviceUser& user) {
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == user.uid;
}

}  // namespace

error handOverDataDir(const std::string& dir, const serviceUser& user) {
  // A named list's directory below one that is the service user's already
  // (the unnamed list's): root makes and changes nothing there, since that
  // user may swap its names; the way to that one is checked, and the
  // service user makes the directory, as itself.
  const bool belowServiceUsers = serviceUsersDirectory(parentDir(dir), user);
  std::optional<unsafePlace> unsafe;
  if (error failed = findUnsafeForRoot(belowServiceUsers ? parentDir(dir) : dir, unsafe, user.uid)) return failed;
  if (unsafe) return "diretório de dados inseguro: " + unsafe->path + " " + unsafe->why;
  if (belowServiceUsers) {
    return asServiceUser(user, [&dir]() -> error {
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return osError("mkdir", dir, errno);
      return {};
    });
  }
  fileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    if (error failed = makeDirs(parentDir(dir), 0755)) return failed;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return osError("mkdir", dir, errno);
    fd = fileDescriptor(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) return osError("open", dir, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return osError("stat", dir, errno);
  if (info.st_uid != 0 && info.st_uid != user.uid) {
    return "diretório de dados inseguro: " + dir + " pertence ao usuário " + userName(info.st_uid);
  }
  DIR* listing = ::fdopendir(::dup(fd.get()));
  if (listing == nullptr) return osError("opendir", dir, errno);
  error failed;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The service user may own the directory and swap its names at any
    // moment: what is checked is what the handle holds, and only that changes.
    const std::string shown = joinPath({dir, name});
    fileDescriptor held;
    struct stat found {};
    if (openEntry(fd.get(), name, held, found, shown)) continue;
    // Root's own files: what root's commands and an earlier release's agent
    // made. A second name would hand over a file outside the directory.
    if (found.st_uid != 0 || (!S_ISDIR(found.st_mode) && found.st_nlink > 1)) continue;
    if (error refused = changeOwner(held.get(), user.uid, user.gid, shown); refused && !failed) failed = refused;
  }
  ::closedir(listing);
  if (failed) return failed;
  if (info.st_uid == 0) {
    if (::fchown(fd.get(), user.uid, user.gid) != 0) return osError("chown", dir, errno);
    if (::fchmod(fd.get(), 0700) != 0) return osError("chmod", dir, errno);
  }
  return {};
}

bool agentCanWriteIn(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (!systemScope()) return ::access(dir.c_str(), W_OK | X_OK) == 0;
  const std::optional<serviceUser> service = findServiceUser();
  if (!service) return false;
  const mode_t needed = info.st_uid == service->uid ? S_IWUSR | S_IXUSR
                        : info.st_gid == service->gid ? S_IWGRP | S_IXGRP
                                                       : S_IWOTH | S_IXOTH;
  return (info.st_mode & needed) == needed;
}

error shareWithService(const std::string& path, const serviceUser& user, bool& changed) {
  changed = false;
  // Only a file that root alone can reach and replace: on another user's way
  // there, that user could swap it for a link to any of root's files.
  std::optional<unsafePlace> unsafe;
  if (path.empty() || findUnsafeForRoot(path, unsafe) || unsafe) return {};
  fileDescriptor file;
  struct stat info {};
  if (openEntry(AT_FDCWD, path, file, info, path)) return {};
  if (!S_ISREG(info.st_mode) || info.st_uid != 0 || info.st_nlink != 1 || (info.st_mode & 07777) != 0600) return {};
  if (error failed = changeOwner(file.get(), 0, user.gid, path)) return failed;
  if (error failed = changeMode(file.get(), 0640, path)) return failed;
  changed = true;
  return {};
}

namespace {

error become(const serviceUser& user) {
  if (error failed = becomeServiceUser(user)) {
    return "não foi possível passar ao usuário " + std::string(serviceUserName) + ": " + *failed;
  }
  return {};
}

}  // namespace

error leaveRoot() {
  if (!runningAsRoot() || !systemScope()) return {};
  const std::optional<serviceUser> user = findServiceUser();
  if (!user) return {};
  if (error failed = handOverDataDir(dataDir(), *user)) return failed;
  return become(*user);
}

error leaveRootToRead() {
  if (!runningAsRoot() || !systemScope()) return {};
  const std::optional<serviceUser> user = findServiceUser();
  if (!user) return {};
  struct stat info {};
  if (::lstat(dataDir().c_str(), &info) == 0 && info.st_uid != user->uid) return {};
  return become(*user);
}

}  // namespace tavrel
