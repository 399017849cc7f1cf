// What connect and once share: the configuration they push with, and what
// follows their push.
#pragma once

#include "files/agent_log.h"
#include "files/config.h"
#include "update/push_cycle.h"

namespace tavrel {

// Loads the configuration into cfg. False, with the reason printed on standard
// error, when it cannot be used; a warning is printed when other users can read
// the token.
bool loadPushConfig(config& cfg);

// What a person at a terminal is told when a cycle takes more than a second:
// one line on standard error naming what is still under way ("aguardando
// IPv6…"); nothing when standard error is no terminal.
stillWaiting progressForPeople();

// Whether the cycle reached the state file; when it did not, says so on
// standard error: nothing of it may then be told as done.
bool reportRecorded(const cycleReport& report);

// Tells the channels of the cycle (the hook of its event, a monitor), waiting
// for them.
void announcePush(const cycleReport& report, const config& cfg, logger& log);

// Whether an agent is alive to renew what the cycle got.
bool agentRenews(const cycleReport& report);

// While the host is connected and no agent is alive to renew the access, warns
// on standard error until when the access lasts and how to start an agent.
void warnWithoutAgent(const cycleReport& report);

}  // namespace tavrel
