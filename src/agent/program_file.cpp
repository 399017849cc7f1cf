/*
 * Notices at each tick that the executable behind the running process has been unlinked or
 * replaced, and hands the process over to the new file. follow drives it: look classifies the
 * path, identity keys the log lines, unsafeForRoot gates the system service, and execute swaps the
 * program. Two things last between ticks: the count of looks that found the place empty, and the
 * identity last logged.
 */
#include "agent/program_file.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "files/os.h"

namespace tavrel {

programFile::change programFile::look(std::string& path) {
  char link[4096];
  // readlink adds no terminator, so the view takes its length from the result; a failure gives an
  // empty view, which reads as no change.
  const ssize_t length = ::readlink("/proc/self/exe", link, sizeof link - 1);
  constexpr std::string_view deleted = " (deleted)";
  const std::string_view running(link, length > 0 ? static_cast<std::size_t>(length) : 0);
  // Linux appends this suffix to the link once the file's directory entry is gone, also when a
  // rename put another file over it.
  if (running.size() <= deleted.size() || running.substr(running.size() - deleted.size()) != deleted) {
    goneLooks_ = 0;
    return change::none;
  }
  path = std::string(running.substr(0, running.size() - deleted.size()));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Only a missing file or directory counts towards removal; another error leaves the count as
    // it was.
    if (errno != ENOENT && errno != ENOTDIR) return change::none;
    return ++goneLooks_ >= 2 ? change::removed : change::none;
  }
  goneLooks_ = 0;
  // Something else there (still being written, say) is looked at again later.
  if (!S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) return change::none;
  return change::replaced;
}

std::string programFile::identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "0";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_ctim.tv_sec) +
         "." + std::to_string(info.st_ctim.tv_nsec);
}

std::optional<std::string> programFile::unsafeForRoot(const std::string& path) {
  std::optional<unsafePlace> unsafe;
  if (error failed = findUnsafeForRoot(path, unsafe)) return *failed;
  if (unsafe) return unsafe->path + " " + unsafe->why;
  return std::nullopt;
}

error programFile::execute(const std::string& path) {
  const char* argv[] = {path.c_str(), "run", nullptr};
  ::execv(path.c_str(), const_cast<char* const*>(argv));
  return osError("exec", path, errno);
}

bool programFollower::follow(logger& log, bool busy, bool system) {
  std::string path;
  const programFile::change change = program_.look(path);
  if (change == programFile::change::removed) return false;
  // told_ is still untouched here, so a file found while busy gets its log line at the later tick.
  if (change != programFile::change::replaced || busy) return true;  // under way: a later tick
  const std::string file = programFile::identity(path);
  const bool toldAlready = file == told_;
  told_ = file;
  if (system) {
    if (const std::optional<std::string> unsafe = programFile::unsafeForRoot(path)) {
      if (!toldAlready) log.log("WARN", "programa atualizado em caminho inseguro: " + *unsafe + "; reinicie o serviço");
      return true;
    }
  }
  if (!toldAlready) log.log("INFO", "programa atualizado (" + path + "): reiniciando o agente");
  // Tried even for a file already told of; only the log lines are held back. A successful exec
  // does not return, so what follows handles failure.
  const error failed = programFile::execute(path);
  if (!toldAlready) {
    log.log("WARN", "programa atualizado, mas não executado (" + *failed +
                        "); o agente segue com o programa em execução e tenta de novo");
  }
  return true;
}

}  // namespace tavrel
