// What connect and once share: the configuration they push with, the push
// itself and its telling, and what follows it.
#pragma once

#include "agent/channels/announcer.h"
#include "files/agent_log.h"
#include "files/config.h"
#include "update/push_cycle.h"

namespace tavrel {

// What connect and once do before anything else: load the configuration
// into cfg (a warning is printed when other users can read the token), and,
// as root in the system's scope, ready a root supervisor for the hook and
// become the service user before anything is opened or sent. False, with why
// on standard error, when the configuration cannot be used or the user
// could not be taken on.
bool readyToPush(config& cfg);

// As root in the system's scope, becomes the service user (when the system
// has one) before anything is opened or sent. False, with why on standard
// error, when that failed.
bool leaveRootOrSay();

// What a person at a terminal is told when a cycle takes more than a second:
// one line on standard error naming what is still under way ("aguardando
// IPv6…"); nothing when standard error is no terminal.
stillWaiting progressForPeople();

// One cycle in this process, recorded, and handed to channels: the log's
// lines come at once, the hook and a monitor start. From here on SIGINT,
// SIGTERM and SIGHUP are held for finishTelling.
cycleReport pushAndTell(const config& cfg, const dataDirectory& data, logger& log, announcer& channels);

// Waits for the channels a push started. A SIGINT, SIGTERM or SIGHUP
// meanwhile ends them, a hook's whole tree with it, and then the process,
// by that signal.
void finishTelling(announcer& channels, logger& log);

// Whether the cycle reached the state file; when it did not, says so on
// standard error: nothing of it may then be told as done.
bool reportRecorded(const cycleReport& report);

// Whether an agent is alive to renew what the cycle got.
bool agentRenews(const cycleReport& report);

// While the host is connected and no agent is alive to renew the access, warns
// on standard error until when the access lasts and how to start an agent.
void warnWithoutAgent(const cycleReport& report);

}  // namespace tavrel
