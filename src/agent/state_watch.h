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

  // Takes every pending event. True when the state file was replaced, or
  // events were lost to a full queue.
  bool drain();

 private:
  fileDescriptor inotify_;
};

}  // namespace tavrel
