// The program file the agent runs, which may change under it: an upgrade
// replaces it (the agent then runs the new file in its place, as the same
// process), a removal takes it away (the agent then ends).
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "error.h"
#include "files/agent_log.h"

namespace tavrel {

class programFile {
 public:
  enum class change { none, replaced, removed };

  // Looks at the file this process runs, at a tick; path receives where it
  // was. Replaced: a new regular, executable file is in its place. Removed:
  // nothing has been in its place for two looks in a row (an upgrade leaves
  // the place empty for an instant only).
  change look(std::string& path);

  // What identifies the file now at path (device, inode, change time), so
  // that each new file is told of once; 0 when it cannot be looked at.
  static std::string identity(const std::string& path);

  // As root: why the file at path may not be run, because another user could
  // change it or a directory or link on the way; none when only root can.
  static std::optional<std::string> unsafeForRoot(const std::string& path);

  // Runs the file at path in place of this process, with the argument run.
  // Returns only when that failed, with why. Every descriptor of the agent is
  // closed on the way (they are all close-on-exec), and its blocked signals
  // stay blocked, so one that comes meanwhile waits for the new agent.
  static error execute(const std::string& path);

 private:
  int goneLooks_ = 0;
};

// The agent's following of its program file, at every tick: a replaced one
// is run in place of the agent (as root only when root alone can change it
// and its way there), each new file told of once in the log.
class programFollower {
 public:
  // False when the agent must end: its program was removed. busy: a push or
  // a channel is under way, and the new program waits for a later tick.
  bool follow(logger& log, bool busy, bool system);

 private:
  programFile program_;
  std::string told_;  // the replaced program file last told of
};

}  // namespace tavrel
