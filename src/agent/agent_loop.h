// The agent: a heartbeat every tick and, while the host is connected, a push
// cycle whenever the renewal schedule asks for one, until it is told to stop.
#pragma once

#include "agent/agent_clock.h"
#include "agent/cancellation.h"
#include "agent/plan.h"
#include "error.h"
#include "files/agent_log.h"
#include "files/paths.h"

namespace tavrel {

// Writes the heartbeat and logs the start, then serves a tick every
// pacing.tick of clock until a stop is asked; ticks that fall due during a
// long pass collapse into one. It reads the time only from clock. An agent
// that starts where a push is due makes it within a moment; a change of the
// network that has settled is served at once; a push that a command made is
// taken as the agent's own. Pushes run in a child process, and the channels
// that tell of them in children of their own, while the loop goes on beating;
// a stop abandons them and clears the heartbeat. When its program file is
// replaced (an upgrade), the agent runs the new one in its place; when it is
// removed, the agent ends. Fails, without starting, when its ticker cannot
// be set up, and stops with an error when waiting fails.
error runLoop(cancellation& stop, logger& log, const dataDirectory& data, const agentPacing& pacing, agentClock& clock);

}  // namespace tavrel
