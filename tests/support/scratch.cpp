#include "support/scratch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavrel::testing {

namespace {

void restore(const char* name, bool had, const std::string& value) {
  if (had) {
    ::setenv(name, value.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

scratchDir::scratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  const char* dir = std::getenv("TAVREL_WL_DIR");
  const char* home = std::getenv("HOME");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  hadDataDir_ = dir != nullptr;
  hadHome_ = home != nullptr;
  hadRuntime_ = runtime != nullptr;
  if (dir) savedDataDir_ = dir;
  if (home) savedHome_ = home;
  if (runtime) savedRuntime_ = runtime;
  ::setenv("TAVREL_WL_DIR", dataDir().c_str(), 1);
  ::setenv("HOME", (path_ + "/home").c_str(), 1);
  // A session's runtime directory, in which a user's agent beats.
  std::filesystem::create_directory(path_ + "/run");
  ::setenv("XDG_RUNTIME_DIR", (path_ + "/run").c_str(), 1);
}

scratchDir::~scratchDir() {
  restore("TAVREL_WL_DIR", hadDataDir_, savedDataDir_);
  restore("HOME", hadHome_, savedHome_);
  restore("XDG_RUNTIME_DIR", hadRuntime_, savedRuntime_);
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

}  // namespace tavrel::testing

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::testing {

int runAsUser(const scratchDir& scratch, void (*body)(const void*), const void* context) {
  if (::geteuid() == 0) {
    // What is the user's already is left alone: a chown changes a file's
    // ctime, which tells the program that the file changed.
    const auto handOver = [](const std::filesystem::path& path) {
      struct stat info {};
      if (::lstat(path.c_str(), &info) == 0 && (info.st_uid != 65534 || info.st_gid != 65534)) {
        (void)!::lchown(path.c_str(), 65534, 65534);
      }
    };
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path())) handOver(entry.path());
    handOver(scratch.path());
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(99);
    }
    body(context);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tavrel::testing
