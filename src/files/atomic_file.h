// A file replaced in one step: the new content goes to a temporary file beside
// it, which a commit renames over the old one. Readers find the old or the new
// content, complete, even after a crash or a power loss; never a part.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "error.h"
#include "files/os.h"

namespace tavrel {

class atomicFile {
 public:
  // Makes the temporary file tmpName afresh in the directory dir, with mode (the
  // umask applies): a stale one is removed, and one that somebody else puts
  // there meanwhile is never taken over. shownDir names the directory in errors.
  static error create(int dir, std::string name, std::string tmpName, mode_t mode, std::string_view shownDir,
                      atomicFile& made);

  atomicFile() = default;
  atomicFile(atomicFile&& other) noexcept;
  atomicFile& operator=(atomicFile&& other) noexcept;
  atomicFile(const atomicFile&) = delete;
  atomicFile& operator=(const atomicFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~atomicFile();

  error write(std::string_view data);
  // Gives the file exactly mode, whatever the umask made of it.
  error setMode(mode_t mode);
  // Flushes the content to disk (unless it need not be durable: a file in
  // memory) and renames it over the file. On failure the file keeps its old
  // content.
  error commit(bool durable = true);

 private:
  void discard();

  int dir_ = -1;  // not owned
  std::string name_, tmpName_, shownTmp_;
  fileDescriptor fd_;
};

// Replaces name in the directory dir by a file holding content, through the
// temporary file tmpName; flushed to disk first unless not durable.
error replaceFileAt(int dir, const std::string& name, const std::string& tmpName, std::string_view content,
                    mode_t mode, std::string_view shownDir, bool durable = true);

// The same for the file at path, through path + ".tmp", with exactly mode
// whatever the umask: units that systemd and their readers must be able to read.
error replaceFile(const std::string& path, std::string_view content, mode_t mode);

}  // namespace tavrel
