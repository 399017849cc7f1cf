// A temporary directory for one test, removed with everything in it afterwards,
// with TAVREL_WL_DIR, HOME and XDG_RUNTIME_DIR pointed into it while it lives.
#pragma once

#include <string>

namespace tavrel::testing {

class scratchDir {
 public:
  scratchDir();
  ~scratchDir();
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string dataDir() const { return path_ + "/data"; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string savedDataDir_, savedHome_, savedRuntime_;
  bool hadDataDir_, hadHome_, hadRuntime_;
};

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);
bool exists(const std::string& path);

}  // namespace tavrel::testing

namespace tavrel::testing {

// Runs body in a child process, as the unprivileged user 65534 when the tests
// run as root (so that the program's paths lie under HOME, never under /etc),
// and returns the child's exit status. scratch is handed to that user first.
int runAsUser(const scratchDir& scratch, void (*body)(const void*), const void* context);

}  // namespace tavrel::testing
