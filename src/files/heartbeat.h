// The agent's heartbeat: the wall-clock second of its last tick, kept in a
// small file of the runtime directory (memory: /run/tavrel-wl for the
// system, $XDG_RUNTIME_DIR/tavrel-wl for a user), one per data directory,
// rather than in the state file, so that an idle agent writes nothing to
// disk. A beat lost in a reboot costs nothing: the agent is gone too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"
#include "files/paths.h"

namespace tavrel {

// Where the heartbeat of the data directory at data lies in this process's
// scope; none where the scope has no runtime directory (a user without a
// session), or the data directory is not there yet: the agent then beats in
// the state file, as earlier releases did.
std::optional<std::string> heartbeatPath(const dataDirectory& data);

// Beats at wallSeconds (Unix seconds): the file is replaced in one step,
// never flushed to a disk. Makes the runtime directory where it may.
error beatAt(const std::string& path, std::int64_t wallSeconds);

// The last beat; 0 when there is none, or it cannot be read.
std::int64_t lastBeat(const std::string& path);

// The agent stops: its heartbeat goes.
void clearBeat(const std::string& path);

}  // namespace tavrel
