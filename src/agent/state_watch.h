// The state file as the agent watches it: replaced by a command (a push, the
// switch), so that what the agent shows follows within a moment instead of
// at its next tick.
#pragma once

#include <string>

#include "error.h"
#include "files/os.h"
#include "files/paths.h"

namespace tavrel {

class stateWatch {
 public:
  stateWatch() = default;

  // Watches the data directory for its state file being replaced.
  static error open(const dataDirectory& data, stateWatch& made);

  // Ready to read when the state file may have been replaced; -1 unwatched.
  int fd() const { return inotify_.get(); }

  // Takes every pending event. True when the state file was replaced more
  // often than ownReplacements, the times this process replaced it since the
  // last drain, or events were lost to a full queue. Each rename queues its
  // event before it returns, and no two renames' events merge (each has its
  // own cookie): a count beyond the agent's own saves is somebody else's.
  bool drain(int ownReplacements = 0);

 private:
  fileDescriptor inotify_;
};

}  // namespace tavrel
