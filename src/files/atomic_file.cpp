/*
 * Builds new content in a temporary file and renames it over the target. The calls run in order:
 * create, write, then commit, with setMode at any point before commit. dir_ doubles as the
 * ownership mark: while it is not negative, discard still has a temporary file to unlink, so an
 * early return cleans up through the destructor.
 */
#include "files/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {

error atomicFile::create(int dir, std::string name, std::string tmpName, mode_t mode, std::string_view shownDir,
                         atomicFile& made) {
  made = atomicFile();
  std::string shownTmp(shownDir);
  if (shownTmp.empty() || shownTmp.back() != '/') shownTmp += '/';
  shownTmp += tmpName;
  // Removing a stale file first lets O_EXCL below succeed; a name that reappears in between makes
  // the open fail.
  if (::unlinkat(dir, tmpName.c_str(), 0) != 0 && errno != ENOENT) return osError("remove", shownTmp, errno);
  fileDescriptor fd(::openat(dir, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return osError("open", shownTmp, errno);
  // Filled in only once the open succeeded, so a failed create leaves made with nothing to unlink.
  made.dir_ = dir;
  made.name_ = std::move(name);
  made.tmpName_ = std::move(tmpName);
  made.shownTmp_ = std::move(shownTmp);
  made.fd_ = std::move(fd);
  return {};
}

atomicFile::atomicFile(atomicFile&& other) noexcept { *this = std::move(other); }

atomicFile& atomicFile::operator=(atomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = other.dir_;
    name_ = std::move(other.name_);
    tmpName_ = std::move(other.tmpName_);
    shownTmp_ = std::move(other.shownTmp_);
    fd_ = std::move(other.fd_);
    // Otherwise the moved-from object's destructor would unlink the file that now belongs to this
    // one.
    other.dir_ = -1;
  }
  return *this;
}

atomicFile::~atomicFile() { discard(); }

void atomicFile::discard() {
  if (dir_ < 0) return;
  fd_.reset();
  ::unlinkat(dir_, tmpName_.c_str(), 0);
  dir_ = -1;
}

error atomicFile::write(std::string_view data) {
  if (!fd_) return "write " + shownTmp_ + ": arquivo já fechado";
  return writeAll(fd_.get(), data, shownTmp_);
}

error atomicFile::setMode(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) return osError("chmod", shownTmp_, errno);
  return {};
}

error atomicFile::commit(bool durable) {
  if (!fd_) return "rename " + shownTmp_ + ": arquivo já fechado";
  // Synced before the rename, so the name never points at content not yet on disk.
  if (durable && ::fsync(fd_.get()) != 0) return osError("sync", shownTmp_, errno);
  // release gives up the descriptor first, so a failed close is not repeated by the destructor;
  // dir_ stays set and the temporary file is still removed.
  if (::close(fd_.release()) != 0) return osError("close", shownTmp_, errno);
  if (::renameat(dir_, tmpName_.c_str(), dir_, name_.c_str()) != 0) return osError("rename", shownTmp_, errno);
  dir_ = -1;  // committed: nothing left to remove
  return {};
}

error replaceFileAt(int dir, const std::string& name, const std::string& tmpName, std::string_view content,
                    mode_t mode, std::string_view shownDir, bool durable) {
  atomicFile file;
  if (error failed = atomicFile::create(dir, name, tmpName, mode, shownDir, file)) return failed;
  if (error failed = file.write(content)) return failed;
  return file.commit(durable);
}

error replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  const std::string dirPath = parentDir(path);
  // Declared before file, and so destroyed after it: discard needs this descriptor open.
  const fileDescriptor dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return osError("open", dirPath, errno);
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  atomicFile file;
  if (error failed = atomicFile::create(dir.get(), name, name + ".tmp", mode, dirPath, file)) return failed;
  if (error failed = file.setMode(mode)) return failed;
  if (error failed = file.write(content)) return failed;
  return file.commit();
}

}  // namespace tavrel
